#pragma once

#include <windows.h>

// The names by which two copies of the program find each other.
namespace hostIdentity {

inline constexpr wchar_t kInstanceMutexName[] = L"Local\\com.kestrine.vornell.instance";
inline constexpr wchar_t kPresentMessageName[] = L"VornellPresentWindow";
inline constexpr wchar_t kWindowClassName[] = L"VornellHostWindow";
inline constexpr wchar_t kWindowTitle[] = L"Vornell";
inline constexpr char kWindowChannelName[] = "com.kestrine.vornell/window";

// Registered on first use, once per process.
UINT presentWindowMessage();

}
