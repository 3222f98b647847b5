/*
 * Registers the present-window message name once per process and returns the same id to every
 * caller.
 */
#include "win32/host_identity.h"

namespace hostIdentity {

UINT presentWindowMessage()
{
    static const UINT message = RegisterWindowMessageW(kPresentMessageName);
    return message;
}

}
