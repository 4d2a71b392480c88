// In-memory stand-ins for the sharing UI's page windows and tray icon, shared by the sharing
// UI's tests: they record what was opened, placed and shown, and let a test click the tray.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sharingui/UiShell.h"

namespace plexon::sharingui {

// Page windows in memory: what was opened, where, and what the pages did.
class RecordingPages : public IPageWindows {
public:
    struct Page {
        PageRequest request;
        std::optional<RECT> placed;
    };
    // The request the page was last opened with, and the rectangle Place gave it; placed stays
    // empty until Place is called for that page.
    void SetEvents(IPageEvents* events) override { this->events = events; }
    bool Open(const PageRequest& request) override {
        // Opening a kind again replaces its request and drops any earlier placement, while opened
        // keeps every request so that Opened can count reopenings.
        open[request.kind] = {request, std::nullopt};
        opened.push_back(request);
        return true;
    }
    bool IsOpen(PageKind kind) const override { return open.count(kind) != 0; }
    void Raise(PageKind kind) override { raised.push_back(kind); }
    void Close(PageKind kind) override { open.erase(kind); }
    void Navigate(PageKind kind, const std::string& url) override {
        // Navigate and Place change only a page that is open, so they never add a map entry
        // through operator[].
        if (open.count(kind))
            open[kind].request.url = url;
    }
    void Place(PageKind kind, const RECT& rect) override {
        if (open.count(kind))
            open[kind].placed = rect;
    }
    bool WindowRect(PageKind kind, RECT& rect) const override {
        const auto it = open.find(kind);
        if (it == open.end())
            return false;
        // An unplaced page reports an empty rectangle at its anchor: an anchor of (1200, 1010)
        // gives {1200, 1010, 1200, 1010}.
        rect = it->second.placed.value_or(
            RECT{it->second.request.anchor.x, it->second.request.anchor.y,
                 it->second.request.anchor.x, it->second.request.anchor.y});
        return true;
    }
    // An open page gets a made-up handle of 0x500 plus its kind's value; a closed one gets 0.
    HWND Handle(PageKind kind) const override { return IsOpen(kind) ? 0x500 + int(kind) : 0; }
    ScreenSize Screen() const override { return {1280, 1024}; }

    std::size_t Opened(PageKind kind) const {
        return static_cast<std::size_t>(std::count_if(
            opened.begin(), opened.end(), [&](const PageRequest& r) { return r.kind == kind; }));
    }

    IPageEvents* events = nullptr;
    std::map<PageKind, Page> open;
    std::vector<PageRequest> opened;
    std::vector<PageKind> raised;
};

// A tray icon in memory; a test clicks it from a thread of its own, as a tray host would.
class RecordingTray : public ITrayIconFactory {
public:
    class Icon : public ITrayIcon {
    public:
        explicit Icon(RecordingTray& owner) : m_owner(owner) {}
        // Clearing the owner's pointer under its mutex is what makes Shown turn false once the
        // icon is destroyed.
        ~Icon() override {
            std::lock_guard lock(m_owner.mutex);
            m_owner.icon = nullptr;
        }
        void SetImage(const TrayImage& image) override {
            std::lock_guard lock(m_owner.mutex);
            m_owner.image = image;
        }
        void SetToolTip(const std::string& text) override {
            std::lock_guard lock(m_owner.mutex);
            m_owner.tips.push_back(text);
        }

    private:
        RecordingTray& m_owner;
    };

    // Each call replaces the recorded events, icon and image, resets the tips to the one given,
    // and counts one more creation.
    std::unique_ptr<ITrayIcon> Create(ITrayIconEvents& events, const TrayImage& image,
                                      const std::string& tip) override {
        auto made = std::make_unique<Icon>(*this);
        std::lock_guard lock(mutex);
        this->events = &events;
        icon = made.get();
        this->image = image;
        tips = {tip};
        ++created;
        return made;
    }
    void Click(void (ITrayIconEvents::*what)(int, int), int x, int y) {
        // The host thread is joined before Click returns, so the event handler has finished by
        // then and the captured x, y and what are still alive while it runs.
        std::thread host([&] { (events->*what)(x, y); });
        host.join();
    }
    bool Shown() {
        std::lock_guard lock(mutex);
        return icon != nullptr;
    }
    std::string Tip() {
        std::lock_guard lock(mutex);
        // Gives the tip set last, or an empty string when no tip has been recorded.
        return tips.empty() ? "" : tips.back();
    }

    std::mutex mutex;
    ITrayIconEvents* events = nullptr;
    Icon* icon = nullptr;
    TrayImage image;
    std::vector<std::string> tips;
    int created = 0;
};

}  // namespace plexon::sharingui
