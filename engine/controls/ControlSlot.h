// What both control objects keep of their C++ control.
#pragma once

#include <memory>
#include <utility>

#include "common/log/Logger.h"
#include "platform/com/Com.h"

namespace plexon::controls {

// The C++ control behind a control object, made when the object gets its site, with the site's
// logger (else the library's). Until then a member does nothing and says so at level 2.
template <typename Control>
class CControlSlot {
public:
    explicit CControlSlot(const char* className) : m_className(className) {}

    CLogger& Log() const { return m_log ? *m_log : EngineLog(); }
    Control* Get() const { return m_control.get(); }
    void SetLogger(CLogger* log) { m_log = log; }
    // The control from the arguments given and the logger.
    template <typename... Args>
    Control& Make(Args&&... args) {
        m_control = std::make_unique<Control>(std::forward<Args>(args)..., Log());
        return *m_control;
    }
    void Reset() { m_control.reset(); }
    // Runs a member on the control; without it the member does nothing. Members succeed either
    // way: none reports a failure to its host.
    template <typename Body>
    platform::com::HRESULT Do(Body&& body) {
        if (m_control)
            body(*m_control);
        else
            Log().Log2("%s: no site yet, the member does nothing\n", m_className);
        return platform::com::S_OK;
    }

private:
    const char* m_className;
    CLogger* m_log = nullptr;
    std::unique_ptr<Control> m_control;
};

}  // namespace plexon::controls
