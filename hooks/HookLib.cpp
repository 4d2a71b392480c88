// One source, two libraries: QV_HOOK_NAME and QV_HOOK_SECTION name the build and its shared
// section; QV_HOOK_LOGGING is 1 in the build that carries the "qv_hook" logger; QV_HOOK_BHOOK
// is 1 in the companion's build.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "hooks/HookApi.h"
#include "hooks/HookCore.h"
#include "hooks/XWatcher.h"
#include "platform/MsgWindow.h"
#include "platform/SharedSection.h"

namespace {

using namespace qvhook;

class CLibrary {
public:
    CLibrary()
        : m_watcher([this](int slot, const HookMsg& msg) { m_core->HookProc(slot, 0, msg); }) {
#if QV_HOOK_LOGGING
        m_log = std::make_unique<plexon::CLogger>("qv_hook");
#endif
        // Private to the user (another user's process must not steer our reports) and to the
        // display the watcher reports on.
        const std::string name =
            SharedSectionName(QV_HOOK_NAME, QV_HOOK_SECTION, ::getuid(), std::getenv("DISPLAY"));
        SharedData* shared = &m_local;
        if (m_section.Open(name))
            shared = m_section.Get();
        else if (m_log)
            m_log->Log1("%s: %s\n", QV_HOOK_NAME, m_section.LastError().c_str());
        m_core = std::make_unique<CHookCore>(
            *shared, m_watcher, Variant{QV_HOOK_BHOOK != 0, m_log.get()}, &platform::PostMessage);
    }
    ~CLibrary() {
        m_watcher.Stop();
    }

    CHookCore& Core() {
        return *m_core;
    }

    int InstallFilter(int slot, int install) {
        std::lock_guard lock(m_mutex);
        if (slot < 0 || slot >= kSlotCount)
            return 1;
        if (install) {
            std::string error;
            if (!m_watcher.Running() && !m_watcher.Start(error)) {
                if (m_log)
                    m_log->Log2("SetWindowsHookEx for %d failed with 0x%lx\n", slot,
                                static_cast<unsigned long>(ENXIO));
                return 1;
            }
            m_watcher.SetSlot(slot, true);
            m_installed[slot] = true;
            return 0;
        }
        if (m_installed[slot]) {
            m_watcher.SetSlot(slot, false);
            m_installed[slot] = false;
            if (!m_watcher.AnySlot())
                m_watcher.Stop();
        }
        return 0;
    }

private:
    std::mutex m_mutex;  // install and remove
    std::unique_ptr<plexon::CLogger> m_log;
    platform::CSharedSectionOf<SharedData> m_section;
    SharedData m_local{};
    CXWatcher m_watcher;
    std::unique_ptr<CHookCore> m_core;
    bool m_installed[kSlotCount] = {};
};

CLibrary& Library() {
    static CLibrary library;
    return library;
}

}  // namespace

bool ClearSharedList() {
    return Library().Core().ClearSharedList();
}

bool AddToSharedList(unsigned long processId) {
    return Library().Core().AddToSharedList(processId);
}

bool SetShareAll() {
    return Library().Core().SetShareAll();
}

int InstallHooks(HWND target, unsigned int messageBase, int quietMode, bool windows9x) {
    CLibrary& lib = Library();
    lib.Core().SetTarget(target, messageBase, quietMode);
    int slots[kSlotCount];
    const int n = InstallOrder(quietMode, windows9x, slots);
    for (int i = 0; i < n; ++i)
        lib.InstallFilter(slots[i], 1);
    return 0;
}

int UnInstallHooks() {
    for (int slot : kUninstallOrder)
        Library().InstallFilter(slot, 0);
    return 0;
}

int InstallFilter(int slot, int install) {
    return Library().InstallFilter(slot, install);
}
