# The history section: its display model, texts, state holder, page controller and pages.
target_sources(paxlume_ui PRIVATE
    features/history/models/history_timeline_item.h
    features/history/models/history_timeline_item.cpp
    features/history/presentation/history_texts.h
    features/history/presentation/history_texts.cpp
    features/history/presentation/history_state.h
    features/history/presentation/history_state.cpp
    features/history/presentation/history_rows.h
    features/history/presentation/history_rows.cpp
    features/history/presentation/history_notifier.h
    features/history/presentation/history_notifier.cpp
    features/history/presentation/history_page_controller.h
    features/history/presentation/history_page_controller.cpp
)
qt_target_qml_sources(paxlume_ui QML_FILES
    features/history/presentation/HistoryPage.qml
    features/history/presentation/HistoryInboxApprovalCard.qml
    features/history/presentation/HistoryTimelineCard.qml
    features/history/presentation/HistoryActionButton.qml
)
# The generated QML type registrations include registered headers by bare file name.
target_include_directories(paxlume_ui PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/features/history/presentation)
