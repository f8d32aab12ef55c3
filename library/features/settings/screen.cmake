# The settings page: its controller, the page with its rename sheet and its components. The
# settings state holder, the section's texts, the panel header and the paired-device row are
# listed in library/CMakeLists.txt with the screens' base.
target_sources(paxlume_ui PRIVATE
    features/settings/presentation/settings_page_controller.h
    features/settings/presentation/settings_page_controller.cpp
)
qt_target_qml_sources(paxlume_ui QML_FILES
    features/settings/presentation/SettingsPage.qml
    features/settings/presentation/SettingsRenameSheet.qml
    features/settings/presentation/SettingsSettingSwitchRow.qml
    features/settings/presentation/SettingsSettingActionRow.qml
    features/settings/presentation/SettingsAccountStatusCard.qml
    features/settings/presentation/SettingsCardBadge.qml
)
