# The history section: its display model, state holder and pages.
target_sources(paxlume_ui PRIVATE
    features/history/models/history_timeline_item.h
    features/history/models/history_timeline_item.cpp
)
