#pragma once

// Our AAX interface layer, whole: description, parameters, the parameters
// object and the host processor. The editor's view container joins it with
// the plug-in's window.

#include "platform/aax/AaxDescription.h"
#include "platform/aax/AaxEffectParameters.h"
#include "platform/aax/AaxHostProcessor.h"
#include "platform/aax/AaxParameters.h"
#include "platform/aax/AaxTypes.h"
