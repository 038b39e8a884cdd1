// Result codes of the COM-like runtime, with the values Windows gives them: hosts and tools print
// them in hex and compare them with what a Windows host would see.
#pragma once
#include <cstdint>

typedef int32_t HRESULT;

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

constexpr HRESULT ZVHResult(uint32_t code) { return (HRESULT)code; }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;

constexpr HRESULT E_NOTIMPL = ZVHResult(0x80004001u);
constexpr HRESULT E_NOINTERFACE = ZVHResult(0x80004002u);
constexpr HRESULT E_POINTER = ZVHResult(0x80004003u);
constexpr HRESULT E_ABORT = ZVHResult(0x80004004u);
constexpr HRESULT E_FAIL = ZVHResult(0x80004005u);
constexpr HRESULT E_UNEXPECTED = ZVHResult(0x8000FFFFu);
constexpr HRESULT E_ACCESSDENIED = ZVHResult(0x80070005u);
constexpr HRESULT E_OUTOFMEMORY = ZVHResult(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = ZVHResult(0x80070057u);

constexpr HRESULT CLASS_E_NOAGGREGATION = ZVHResult(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = ZVHResult(0x80040111u);

constexpr HRESULT REGDB_E_READREGDB = ZVHResult(0x80040150u);
constexpr HRESULT REGDB_E_WRITEREGDB = ZVHResult(0x80040151u);
constexpr HRESULT REGDB_E_KEYMISSING = ZVHResult(0x80040152u);
constexpr HRESULT REGDB_E_CLASSNOTREG = ZVHResult(0x80040154u);

constexpr HRESULT CO_E_CLASSSTRING = ZVHResult(0x800401F3u);
constexpr HRESULT CO_E_DLLNOTFOUND = ZVHResult(0x800401F8u);
constexpr HRESULT CO_E_ERRORINDLL = ZVHResult(0x800401F9u);

// Self-registration and connection points share these two values, as on Windows.
constexpr HRESULT SELFREG_E_TYPELIB = ZVHResult(0x80040200u);
constexpr HRESULT SELFREG_E_CLASS = ZVHResult(0x80040201u);
constexpr HRESULT CONNECT_E_NOCONNECTION = ZVHResult(0x80040200u);
constexpr HRESULT CONNECT_E_ADVISELIMIT = ZVHResult(0x80040201u);
constexpr HRESULT CONNECT_E_CANNOTCONNECT = ZVHResult(0x80040202u);

constexpr HRESULT DISP_E_UNKNOWNINTERFACE = ZVHResult(0x80020001u);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = ZVHResult(0x80020003u);
constexpr HRESULT DISP_E_PARAMNOTFOUND = ZVHResult(0x80020004u);
constexpr HRESULT DISP_E_TYPEMISMATCH = ZVHResult(0x80020005u);
constexpr HRESULT DISP_E_UNKNOWNNAME = ZVHResult(0x80020006u);
constexpr HRESULT DISP_E_NONAMEDARGS = ZVHResult(0x80020007u);
constexpr HRESULT DISP_E_BADVARTYPE = ZVHResult(0x80020008u);
constexpr HRESULT DISP_E_EXCEPTION = ZVHResult(0x80020009u);
constexpr HRESULT DISP_E_OVERFLOW = ZVHResult(0x8002000Au);
constexpr HRESULT DISP_E_BADINDEX = ZVHResult(0x8002000Bu);
constexpr HRESULT DISP_E_BADPARAMCOUNT = ZVHResult(0x8002000Eu);
constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = ZVHResult(0x8002000Fu);

// An apartment object was called from a thread other than its own.
constexpr HRESULT RPC_E_WRONG_THREAD = ZVHResult(0x8001010Eu);
