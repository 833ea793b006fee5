#include "aax/KVR_HostProcessor.h"

// The passes are not in the plug-in yet: the host is given no processor, and
// runs no offline pass through it.
AAX_IHostProcessor* KVR_HostProcessor::Create()
{
    return nullptr;
}
