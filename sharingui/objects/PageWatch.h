// The host's page windows as an ApplicationSharing object lends them to its CApplicationSharing:
// every call goes on to the host's windows, and the object hears when the first window its
// instance opened is open and when the last of them has closed (so that it keeps itself alive
// while one is open, as a modal window keeps its owner).
#pragma once

#include <functional>
#include <set>
#include <string>

#include "sharingui/UiShell.h"

namespace plexon::sharingui::objects {

class CPageWatch final : public IPageWindows, private IPageEvents {
public:
    // onChange(anyOpen) runs on the loop thread, right after the call that changed it.
    CPageWatch(IPageWindows& windows, std::function<void(bool anyOpen)> onChange)
        : m_windows(windows), m_onChange(std::move(onChange)) {}

    bool AnyOpen() const { return !m_opened.empty(); }
    // No more reports (the instance is about to close its windows on its way out).
    void Mute() { m_muted = true; }

    void SetEvents(IPageEvents* events) override {
        m_events = events;
        m_windows.SetEvents(events ? static_cast<IPageEvents*>(this) : nullptr);
    }
    bool Open(const PageRequest& request) override {
        const bool opened = m_windows.Open(request);
        if (opened)
            m_opened.insert(request.kind);
        Update();
        return opened;
    }
    bool IsOpen(PageKind kind) const override { return m_windows.IsOpen(kind); }
    void Raise(PageKind kind) override { m_windows.Raise(kind); }
    void Close(PageKind kind) override {
        m_windows.Close(kind);
        Update();
    }
    void Navigate(PageKind kind, const std::string& url) override { m_windows.Navigate(kind, url); }
    void Place(PageKind kind, const RECT& rect) override { m_windows.Place(kind, rect); }
    bool WindowRect(PageKind kind, RECT& rect) const override {
        return m_windows.WindowRect(kind, rect);
    }
    HWND Handle(PageKind kind) const override { return m_windows.Handle(kind); }
    ScreenSize Screen() const override { return m_windows.Screen(); }

private:
    void OnPageCancelled(PageKind kind) override {
        if (m_events)
            m_events->OnPageCancelled(kind);
        Update();
    }
    void OnPageLoadFailed(PageKind kind) override {
        if (m_events)
            m_events->OnPageLoadFailed(kind);
        Update();
    }
    void OnPageLoaded(PageKind kind) override {
        if (m_events)
            m_events->OnPageLoaded(kind);
    }

    // Forgets windows that are no longer open, and reports a change of "any open".
    void Update() {
        for (auto it = m_opened.begin(); it != m_opened.end();)
            it = m_windows.IsOpen(*it) ? std::next(it) : m_opened.erase(it);
        const bool anyOpen = AnyOpen();
        if (anyOpen == m_reported)
            return;
        m_reported = anyOpen;
        if (!m_muted && m_onChange)
            m_onChange(anyOpen);
    }

    IPageWindows& m_windows;
    std::function<void(bool)> m_onChange;
    IPageEvents* m_events = nullptr;
    std::set<PageKind> m_opened;
    bool m_reported = false;
    bool m_muted = false;
};

}  // namespace plexon::sharingui::objects
