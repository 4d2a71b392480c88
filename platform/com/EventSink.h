// A host's sink for one event interface: it answers as that interface and as IDispatch, and
// turns each event (dispatch id and arguments) back into a call on a C++ event interface.
#pragma once

#include <string_view>

#include "platform/com/Object.h"

namespace platform::com {

template <typename Events>
class CEventSink final : public CObject<CEventSink<Events>, Answers<IDispatch, IID_IDispatch>> {
public:
    // Reads an event's arguments and makes the call; DISP_E_MEMBERNOTFOUND for unknown ids.
    using Deliver = HRESULT (*)(Events&, DISPID, const DispParams&);

    // events must outlive the sink's connection.
    static ComPtr<IDispatch> Make(Events& events, const IID& eventIid, Deliver deliver) {
        return ComPtr<IDispatch>::Adopt(new CEventSink(events, eventIid, deliver));
    }

    IUnknown* AnswerAlso(const IID& iid) {
        return iid == m_eventIid ? static_cast<IDispatch*>(this) : nullptr;
    }
    HRESULT GetTypeInfoCount(unsigned* count) override { return NoTypeInfo(count); }
    HRESULT GetIDsOfNames(std::string_view, DISPID*) override { return DISP_E_UNKNOWNNAME; }
    HRESULT Invoke(DISPID id, std::uint16_t, const DispParams& params, Variant*) override {
        return m_deliver(m_events, id, params);
    }

private:
    CEventSink(Events& events, const IID& eventIid, Deliver deliver)
        : m_events(events), m_eventIid(eventIid), m_deliver(deliver) {}

    Events& m_events;
    const IID m_eventIid;
    Deliver m_deliver;
};

}  // namespace platform::com
