#pragma once

// The object the host creates for the plug-in's offline passes: an armed
// analysis pass becomes capture A or B, a render or preview pass outputs what
// MONITOR is set to.

#include "aax/AaxPlatform.h"

class KVR_HostProcessor : public AAX_CHostProcessor
{
public:
    /** The host-processor factory of the effect description. */
    static AAX_IHostProcessor* Create();
};
