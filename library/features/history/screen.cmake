# The history section: its display model, texts, state holder and pages.
target_sources(paxlume_ui PRIVATE
    features/history/models/history_timeline_item.h
    features/history/models/history_timeline_item.cpp
    features/history/presentation/history_texts.h
    features/history/presentation/history_texts.cpp
    features/history/presentation/history_state.h
    features/history/presentation/history_state.cpp
    features/history/presentation/history_notifier.h
    features/history/presentation/history_notifier.cpp
)
