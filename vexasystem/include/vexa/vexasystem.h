/* vexasystem: a GenTL system adapter. It loads the transport-layer library named
 * at TLOpen, wraps its handles and forwards the legacy interface to it (the
 * function types are in vexa/legacy_tl.h). Load it with dlopen and resolve its
 * functions by name, or by ordinal through VexaSystemGetProcByOrdinal.
 *
 * The adapter's own failures are GC_ERROR values marked with 0x9000 in the high
 * half (GC_ERR_INVALID_HANDLE becomes 0x9000FFFE); the loaded library's results
 * pass through unchanged. Logging: category "VexaSystem" through vexa/genicam/log.h. */
#ifndef VEXA_VEXASYSTEM_H
#define VEXA_VEXASYSTEM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The adapter's form of a negative GC_ERROR value v. */
#define VEXASYSTEM_ERROR(v) ((int32_t)(0x90000000u | ((uint32_t)(v)&0xFFFFu)))

/* Ordinal of the library entry point (run by the loader, not called by name). */
#define VEXASYSTEM_ENTRY_ORDINAL 302

typedef struct VexaSystemExport {
  uint32_t ordinal;
  const char* name;
} VexaSystemExport;

/* The fixed table of exported functions and their ordinals, by rising ordinal. */
const VexaSystemExport* VexaSystemGetExports(uint32_t* count);
/* The exported function of an ordinal, or null when the ordinal names none. */
void* VexaSystemGetProcByOrdinal(uint32_t ordinal);

typedef const VexaSystemExport* (*PVexaSystemGetExports)(uint32_t* count);
typedef void* (*PVexaSystemGetProcByOrdinal)(uint32_t ordinal);

#ifdef __cplusplus
}
#endif

#endif
