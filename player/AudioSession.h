#pragma once

// The platform's audio session. This platform has none to activate or to
// configure: both calls do nothing and succeed.
bool SetAudioSessionActive(bool active);
bool SetAudioSessionPreferredNumberOfChannels(int channels);
