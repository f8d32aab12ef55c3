# The settings section: the settings state that the settings, pairing and dashboard screens
# share (its notifier, texts, panel header and paired-device row), and the settings page with its
# controller, rename sheet and components.
paxlume_add_screen(settings
    SOURCES
        presentation/settings_notifier.h
        presentation/settings_notifier.cpp
        presentation/settings_texts.h
        presentation/settings_texts.def
        presentation/settings_page_controller.h
        presentation/settings_page_controller.cpp
    QML_FILES
        presentation/SettingsPanelHeader.qml
        presentation/SettingsPairedDeviceRow.qml
        presentation/SettingsPage.qml
        presentation/SettingsRenameSheet.qml
        presentation/SettingsSettingSwitchRow.qml
        presentation/SettingsSettingActionRow.qml
        presentation/SettingsAccountStatusCard.qml
        presentation/SettingsCardBadge.qml)
