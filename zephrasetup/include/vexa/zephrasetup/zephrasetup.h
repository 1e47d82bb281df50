/* The dedicated-NIC installer: hands the supported Intel 8254x adapters
 * (8086:100E, 107C, 109A, 10B9, 1079) to a kernel driver that lets the
 * user-space NIC driver run them (uio_pci_generic, or vfio-pci with an IOMMU),
 * and gives them back to the kernel's own driver. Everything goes through
 * sysfs (driver_override, new_id, bind/unbind, drivers_probe, rescan) under a
 * root that tests point at a fake tree. */
#pragma once
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define ZEPHRASETUP_OK 0
#define ZEPHRASETUP_ERR_DRIVER 1      /* the driver named for install is unknown or not loaded */
#define ZEPHRASETUP_ERR_DEVICE_SET 2  /* the PCI device list could not be opened for install */
#define ZEPHRASETUP_ERR_TEMP_DEVICE 3 /* (kept for numbering; never returned here) */
#define ZEPHRASETUP_ERR_HARDWARE_ID 4 /* the hardware id is malformed or names no supported adapter */
#define ZEPHRASETUP_ERR_UPDATE 5      /* handing a matching adapter to the driver failed */
#define ZEPHRASETUP_ERR_DEVICE_LIST 7 /* the present devices (or the bus to rescan) could not be read */
#define ZEPHRASETUP_ERR_NO_MEMORY 8
#define ZEPHRASETUP_ERR_REMOVE 9    /* giving a matching adapter back failed */
#define ZEPHRASETUP_ERR_NO_MATCH 10 /* no present adapter matched, nothing removed */
#define ZEPHRASETUP_AVAILABLE 11
#define ZEPHRASETUP_NOT_AVAILABLE 12
#define ZEPHRASETUP_INSTALLED 13
#define ZEPHRASETUP_NOT_INSTALLED 14

/* The hardware ids of the supported adapters. A device's hardware ids are
 * "PCI\VEN_vvvv&DEV_dddd&SUBSYS_ssssssss&REV_rr", the same without REV_, and
 * "PCI\VEN_vvvv&DEV_dddd&CC_cccccc"; a given id matches a device when it is the
 * start of one of them (letters compared without case). */
#define ZEPHRASETUP_NUM_SUPPORTED 5
extern const char* const ZephraSetupSupportedIds[ZEPHRASETUP_NUM_SUPPORTED];

/* Strings of the exports below are UTF-16 and NUL-terminated. */

/* Hands every present adapter with that hardware id to a driver. `driver` names
 * the kernel driver: "uio_pci_generic" or "vfio-pci" (null: "vfio-pci"). An
 * adapter whose network interface is up is not taken (code 5): it may carry this
 * machine's own traffic; ZephraSetupInstallEx can force it. 0, 1, 2, 4 or 5. */
uint32_t ZephraSetupInstall(const uint16_t* driver, const uint16_t* hardwareId);
/* Gives every present adapter with that hardware id that is held by one of the
 * two drivers back to the kernel's own driver. 0, 7, 8, 9 or 10 (10 also when
 * adapters match but none is held). */
uint32_t ZephraSetupUninstall(const uint16_t* hardwareId);
/* 11 when a present device has a hardware id starting with the given one, else 12; 7 or 8. */
uint32_t ZephraSetupIsAvailable(const uint16_t* hardwareId);
/* A device's description is the name of the kernel driver it is bound to:
 * 13 when a present device is bound to a driver of exactly that name, else 14; 7 or 8. */
uint32_t ZephraSetupIsInstalled(const uint16_t* description);
/* Asks the PCI bus to look for devices again. 0, or 7. */
uint32_t ZephraSetupRescanAll(void);
/* ZephraSetupUninstall for each supported id, deletes "MemSize" and "MemStart"
 * under "Software\Sarvan\Vexa\Memory" of the current user, rescans. Always 0. */
uint32_t ZephraSetupRemoveAll(void);

/* Narrow-string forms for programs. `hardwareId` may also be a PCI address
 * ("0000:00:03.0"), which must be a supported adapter. */
uint32_t ZephraSetupInstallEx(const char* driver, const char* hardwareId, int force);
uint32_t ZephraSetupUninstallEx(const char* hardwareId);

/* The PCI network adapters present (class 02), supported or not. */
typedef struct ZEPHRASETUP_ADAPTER {
  char address[32]; /* "0000:00:03.0" */
  uint16_t vendor;
  uint16_t device;
  char driver[64]; /* bound driver, "" when none */
  char hardwareId[96];
  int32_t supported; /* one of the supported adapter types */
  int32_t up;        /* a network interface of it is up */
} ZEPHRASETUP_ADAPTER;
/* Fills up to `capacity` items, *count = number present. 0 or 7. */
uint32_t ZephraSetupListAdapters(ZEPHRASETUP_ADAPTER* items, uint32_t capacity, uint32_t* count);

/* The sysfs root used by every export of this process (null: "/sys"). */
void ZephraSetupSetSysfsRoot(const char* root);
/* A readable sentence about the last export called on this thread that did not
 * succeed, or "" (valid until the next call on this thread). */
const char* ZephraSetupLastMessage(void);

#ifdef __cplusplus
}
#endif
