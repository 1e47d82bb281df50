/* The filter capture engine's installer: installs and removes the engine's
 * component, and lists and changes the adapters it is bound to. Bindings and
 * the packet path of each are kept in the settings store. Until anything is
 * installed or changed, the engine serves every Ethernet adapter that is up and
 * the loopback adapter, each through the best path this process may open. */
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TARVO_COMPONENT_ID "qr_TARVOd"
#define TARVO_MAX_BINDINGS 100

#pragma pack(push, 1)
typedef struct TARVO_BINDING_ITEM {
  uint16_t name[1024]; /* adapter display name, UTF-16, NUL-terminated */
  uint32_t enabled;    /* 1 enabled, 0 disabled */
} TARVO_BINDING_ITEM;
#pragma pack(pop)
#ifdef __cplusplus
static_assert(sizeof(TARVO_BINDING_ITEM) == 2052, "binding item layout");
#endif

/* Result codes. */
#define TARVOSETUP_OK 0
#define TARVOSETUP_ERR_COPY_INF 1
#define TARVOSETUP_ERR_CONFIG 2
#define TARVOSETUP_ERR_CLASS 3
#define TARVOSETUP_ERR_INSTALL 4
#define TARVOSETUP_ERR_APPLY 5
#define TARVOSETUP_ERR_NOT_INSTALLED 6
#define TARVOSETUP_ERR_COMPONENT_CLASS 7
#define TARVOSETUP_ERR_REMOVE 8
#define TARVOSETUP_ERR_BINDING_PATHS 9
#define TARVOSETUP_ERR_BINDING_CHANGE 10

/* Installs the component. The two description-file paths (UTF-16) may be null;
 * when given they must name readable files (else code 1). Every adapter that is
 * up gets an enabled binding. */
uint32_t TarvoSetupInstall(const uint16_t* protocolInfPath, const uint16_t* miniportInfPath);
/* Removes the component and its bindings; 0 also when it was not installed. */
uint32_t TarvoSetupUninstall(void);
/* Query (flag non-zero): *count = number of bindings, and when `items` is not
 * null up to TARVO_MAX_BINDINGS of them are filled (the array has no capacity
 * argument, so no more than that many are ever written). Change (flag 0): each
 * binding whose adapter name matches one of the first *count items exactly is
 * enabled or disabled as that item says. */
uint32_t TarvoSetupControlBindings(uint32_t query, TARVO_BINDING_ITEM* items, uint32_t* count);
/* As above with the room of `items` given. */
uint32_t TarvoSetupControlBindingsEx(uint32_t query, TARVO_BINDING_ITEM* items, uint32_t capacity, uint32_t* count);

/* Packet paths of a binding: "auto" (packet socket when this process may open
 * one, else UDP sockets), "af_packet" or "udp". */
uint32_t TarvoSetupSetBackend(const char* adapterName, const char* backend);
/* The configured path of an adapter ("auto" when none was set); 0 on success. */
uint32_t TarvoSetupGetBackend(const char* adapterName, char* buffer, uint32_t size);
/* The AF_PACKET path's block time-out of an adapter, in ms (1 to 100; 2 when none
 * was set): the ring hands over a block that is not full after this long, so it
 * bounds how long a finished image waits before the application is woken. Shorter
 * costs more CPU (more wake-ups of the receive thread). It applies when the
 * adapter's binding starts. Set: 0 on success; Get: 0 and *ms on success. */
uint32_t TarvoSetupSetBlockTimeout(const char* adapterName, uint32_t ms);
uint32_t TarvoSetupGetBlockTimeout(const char* adapterName, uint32_t* ms);
/* Whether this process can open `backend` on the adapter; on failure the reason
 * goes into `reason` (may be null). 1 yes, 0 no. */
int TarvoSetupCheckBackend(const char* adapterName, const char* backend, char* reason, uint32_t reasonSize);
/* Starts the engine on every enabled binding that is not started yet (the work the
 * system does when the engine binds to its adapters). Returns the number of
 * bindings running afterwards. */
uint32_t TarvoSetupStartBindings(void);
/* The path an adapter's running binding uses ("af_packet", "udp"), or "" when not bound. */
const char* TarvoSetupRunningBackend(const char* adapterName);
/* Stops the engine on every binding (tests, and before changing backends). */
void TarvoSetupStopBindings(void);

#ifdef __cplusplus
}
#endif
