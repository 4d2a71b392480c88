// The AgentLog object: IAgentLog by dispatch over a CAgentLog made when the object gets its
// site (the pages' lines go to the library's "AgentLog" log).
#include <memory>

#include "sharingui/AgentLog.h"
#include "sharingui/objects/UiObject.h"

namespace plexon::sharingui::objects {

namespace {

class CAgentLogObject final : public CUiObject<CAgentLogObject> {
public:
    CAgentLogObject() : CUiObject(IID_IAgentLog, nullptr) {}
    ~CAgentLogObject() override { DropSite(); }

    static std::span<const DispatchMember<CAgentLogObject>> Members();
    CAgentLog* Native() { return m_native.get(); }

    HRESULT Attach(ISharingUiSite&) {
        m_native = std::make_unique<CAgentLog>(AgentLogLog());
        return S_OK;
    }
    void Detach() { m_native.reset(); }

private:
    std::unique_ptr<CAgentLog> m_native;
};

using Obj = CAgentLogObject;
template <auto Member>
constexpr auto* D = &Dispatched<Obj, Member>;

const DispatchMember<Obj> kMembers[] = {
    {1, "LogName", DISPATCH_PROPERTYPUT, D<&CAgentLog::put_LogName>},
    {2, "AddToLog", DISPATCH_METHOD, D<&CAgentLog::AddToLog>},
};

std::span<const DispatchMember<Obj>> Obj::Members() {
    return kMembers;
}

}  // namespace

IDispatch* NewAgentLogObject() {
    return new CAgentLogObject;
}

}  // namespace plexon::sharingui::objects
