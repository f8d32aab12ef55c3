# The sync section: its state, notifier, page controller, target picker and QML views.
target_sources(paxlume_ui PRIVATE
    features/sync/presentation/sync_state.h
    features/sync/presentation/sync_state.cpp
    features/sync/presentation/sync_notifier.h
    features/sync/presentation/sync_notifier.cpp
    features/sync/presentation/sync_texts.h
    features/sync/presentation/sync_texts.cpp
    features/sync/presentation/sync_target_picker.h
    features/sync/presentation/sync_target_picker.cpp
    features/sync/presentation/sync_page_controller.h
    features/sync/presentation/sync_page_controller.cpp
)
qt_target_qml_sources(paxlume_ui QML_FILES
    features/sync/presentation/SyncPage.qml
    features/sync/presentation/SyncInfoBlock.qml
    features/sync/presentation/SyncInfoRow.qml
    features/sync/presentation/SyncPendingApprovalCard.qml
    features/sync/presentation/SyncDraftCard.qml
    features/sync/presentation/SyncTargetPickerSheet.qml
    features/sync/presentation/SyncTargetRow.qml
)
# The generated QML type registrations include registered headers by bare file name.
target_include_directories(paxlume_ui PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/features/sync/presentation)
