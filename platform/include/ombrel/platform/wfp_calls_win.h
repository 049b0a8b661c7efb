#pragma once
// The WFP calls that the Windows engine makes, as a table of functions, so that tests can
// put a recording fake in place of fwpuclnt. Windows only.

#include <fwpmu.h>
#include <windows.h>
#include <winsock2.h>

#include "ombrel/platform/wfp.h"

namespace ombrel::platform::wfp::win {

struct Calls {
    DWORD(WINAPI* engine_open)
    (const wchar_t* server, UINT32 authn_service, SEC_WINNT_AUTH_IDENTITY_W* auth_identity,
     const FWPM_SESSION0* session, HANDLE* engine);
    DWORD(WINAPI* engine_close)(HANDLE engine);
    DWORD(WINAPI* transaction_begin)(HANDLE engine, UINT32 flags);
    DWORD(WINAPI* transaction_commit)(HANDLE engine);
    DWORD(WINAPI* transaction_abort)(HANDLE engine);
    DWORD(WINAPI* sublayer_add)
    (HANDLE engine, const FWPM_SUBLAYER0* sublayer, PSECURITY_DESCRIPTOR sd);
    DWORD(WINAPI* get_app_id)(const wchar_t* file_name, FWP_BYTE_BLOB** app_id);
    void(WINAPI* free_memory)(void** p);
    DWORD(WINAPI* filter_add)
    (HANDLE engine, const FWPM_FILTER0* filter, PSECURITY_DESCRIPTOR sd, UINT64* id);
    DWORD(WINAPI* filter_delete_by_id)(HANDLE engine, UINT64 id);
};

// fwpuclnt's own functions.
const Calls& system_calls();

// Engine::arm with the given calls; the engine keeps using them until it closes.
Result<Engine> arm_with(const Calls& calls, const FilterSet& set);

}  // namespace ombrel::platform::wfp::win
