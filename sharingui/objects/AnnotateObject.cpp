// The Annotate object: the annotation toolbar's IAnnotate by dispatch, each member passed to the
// active sharing instance of this library (nothing is done, and S_OK answered, without one).
// It needs nothing from its host: a site is taken and kept, and changes nothing.
#include "sharingui/objects/UiObject.h"

namespace plexon::sharingui::objects {

namespace {

class CAnnotateObject final : public CUiObject<CAnnotateObject> {
public:
    CAnnotateObject() : CUiObject(IID_IAnnotate, nullptr) {}
    ~CAnnotateObject() override { DropSite(); }

    static std::span<const DispatchMember<CAnnotateObject>> Members();
    static CApplicationSharing* Native() { return CApplicationSharing::Active(); }

    HRESULT Attach(ISharingUiSite&) { return S_OK; }
    void Detach() {}
};

using Obj = CAnnotateObject;
using AS = CApplicationSharing;
template <auto Member>
constexpr auto* D = &Dispatched<Obj, Member>;
constexpr std::uint16_t M = DISPATCH_METHOD;

const DispatchMember<Obj> kMembers[] = {
    {2, "EnablePointer", M, D<&AS::EnablePointer>},
    {3, "EnableHighlighter", M, D<&AS::EnableHighlighter>},
    {4, "HighlightColor", DISPATCH_PROPERTYGET, D<&AS::get_HighlightColor>},
    {4, "HighlightColor", DISPATCH_PROPERTYPUT, D<&AS::put_HighlightColor>},
    {5, "Clear", M, D<&AS::ClearAnnotation>},
    {6, "End", M, D<&AS::EndAnnotation>},
    {7, "ShowColorPicker", M, D<&AS::ShowColorPicker>},
    {8, "HideColorPicker", M, D<&AS::HideColorPicker>},
};

std::span<const DispatchMember<Obj>> Obj::Members() {
    return kMembers;
}

}  // namespace

IDispatch* NewAnnotateObject() {
    return new CAnnotateObject;
}

}  // namespace plexon::sharingui::objects
