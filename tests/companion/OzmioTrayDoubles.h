// Test doubles around COzmioTray: a handler that records what the tray reports (and on which
// thread), a menu presenter that records what it was asked to show, an icon that records what
// it was given, and a text table.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "companion/ozmio/shell/OzmioTray.h"

namespace plexon::companion::ozmio::test {

struct RecordedChoice {
    int id = 0;
    std::string handle;
    std::thread::id thread;
};

class RecordingHandler : public IOzmioTrayHandler {
public:
    TrayMenuState menuState;
    std::vector<RecordedChoice> choices;
    int showMainCount = 0;
    std::vector<std::thread::id> showMainThreads;

    TrayMenuState CurrentMenuState() override { return menuState; }
    void OnTrayChoice(int id, std::string contactHandle) override {
        choices.push_back({id, std::move(contactHandle), std::this_thread::get_id()});
    }
    void OnTrayShowMainDialog() override {
        ++showMainCount;
        showMainThreads.push_back(std::this_thread::get_id());
    }
};

struct MenuOpen {
    std::vector<TrayMenuItem> items;
    int x = 0;
    int y = 0;
    ITrayMenuPresenter::ChoiceHandler onChoice;
};

// Owned by the tray; the test keeps a view of what it records.
class RecordingMenu : public ITrayMenuPresenter {
public:
    explicit RecordingMenu(std::vector<MenuOpen>& opens) : m_opens(opens) {}
    void Open(const std::vector<TrayMenuItem>& items, int x, int y,
              ChoiceHandler onChoice) override {
        m_opens.push_back({items, x, y, std::move(onChoice)});
    }

private:
    std::vector<MenuOpen>& m_opens;
};

// Texts by key; a missing key gives an empty text as the locale table does.
inline TextLookup TableTexts(std::map<std::string, std::u16string> table) {
    return [table = std::move(table)](std::string_view key) {
        auto it = table.find(std::string(key));
        return it == table.end() ? std::u16string() : it->second;
    };
}

// Every key's text is the key itself (menus can then be searched by key).
inline TextLookup KeyTexts() {
    return [](std::string_view key) { return std::u16string(key.begin(), key.end()); };
}

}  // namespace plexon::companion::ozmio::test
