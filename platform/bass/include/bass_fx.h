/* libbass effects and tempo. */
#ifndef VANTIC_BASS_FX_H
#define VANTIC_BASS_FX_H

#include "bass.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BASSFXVERSION 0x01000000

/* BASS_FX_TempoCreate flags */
#define BASS_FX_FREESOURCE 0x10000 /* free the source with the tempo stream */

/* Tempo attributes */
#define BASS_ATTRIB_TEMPO 0x10000       /* percent, -95 to 5000 */
#define BASS_ATTRIB_TEMPO_PITCH 0x10001 /* semitones */
#define BASS_ATTRIB_TEMPO_FREQ 0x10002  /* rate of the source as played */
#define BASS_ATTRIB_TEMPO_OPTION_USE_QUICKALGO 0x10012
#define BASS_ATTRIB_TEMPO_OPTION_PREVENT_CLICK 0x10016

DWORD BASS_FX_GetVersion(void);
HSTREAM BASS_FX_TempoCreate(DWORD chan, DWORD flags);
DWORD BASS_FX_TempoGetSource(HSTREAM chan);

/* ---- effects: types and parameter records ---- */

#define BASS_FX_BFX_PEAKEQ 0x10004
#define BASS_FX_BFX_COMPRESSOR2 0x10011

/* Channel selection of an effect: every channel, or else a bit mask where
   bit n selects channel n (0-based) of the interleaved frame. */
#define BASS_BFX_CHANALL -1

/* Parameters of BASS_FX_BFX_PEAKEQ: one band of the peaking equaliser */
typedef struct {
    int lBand;         /* band to set or read: 0, 1, ... */
    float fBandwidth;  /* width in octaves; 0 = use fQ */
    float fQ;          /* width as a quality factor, when fBandwidth is 0 */
    float fCenter;     /* centre frequency, Hz */
    float fGain;       /* dB */
    int lChannel;      /* BASS_BFX_CHANALL or a mask of channels */
} BASS_BFX_PEAKEQ;

/* Parameters of BASS_FX_BFX_COMPRESSOR2 */
typedef struct {
    float fGain;       /* output gain, dB */
    float fThreshold;  /* dB */
    float fRatio;      /* 1 or more */
    float fAttack;     /* ms */
    float fRelease;    /* ms */
    int lChannel;      /* BASS_BFX_CHANALL or a mask of channels */
} BASS_BFX_COMPRESSOR2;

#ifdef __cplusplus
}
#endif

#endif
