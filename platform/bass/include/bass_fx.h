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

#ifdef __cplusplus
}
#endif

#endif
