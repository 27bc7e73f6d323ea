// The audio-file services of our platform layer in one include.
#pragma once

#include "platform/AudioFile.h"
#include "platform/ExtendedAudioFile.h"
