/*
 * Wraps IDispatch::Invoke for calls by position on the phone control.
 */
#include "OndrelPhone.h"

#include <vector>

HRESULT PhoneInvoke(IDispatch* phone, DISPID dispid, const VARIANT* args, UINT count, VARIANT* result)
{
    if (!phone)
        return E_POINTER;
    // Arguments {a, b} go out as {b, a}. The copies share the caller's strings and pointers, so
    // they must not be cleared here.
    std::vector<VARIANT> reversed(count);
    for (UINT i = 0; i < count; i++)
        reversed[count - 1 - i] = args[i];  // the caller keeps ownership: shallow copies
    DISPPARAMS params{reversed.data(), nullptr, count, 0};
    UINT argErr = 0;
    return phone->Invoke(dispid, IID_NULL, 0, DISPATCH_METHOD, &params, result, nullptr, &argErr);
}

HRESULT PhoneInvokeLong(IDispatch* phone, DISPID dispid, LONG value)
{
    CZVVariant arg(value);
    return PhoneInvoke(phone, dispid, &arg, 1);
}
