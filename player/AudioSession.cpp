/*
 * Stubs that report success whatever the argument and keep no state.
 */
#include "AudioSession.h"

bool SetAudioSessionActive(bool) { return true; }

bool SetAudioSessionPreferredNumberOfChannels(int) { return true; }
