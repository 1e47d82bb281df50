/* grab: opens the transport layer, takes the first camera found, acquires ten
 * images and prints their sizes. The road of every acquisition through the
 * vexa C interface, small enough to copy.
 *
 *   grab [--interface NAME] [--device TEXT] [--count N]
 *
 * --device takes the first camera whose name contains TEXT (names end with the
 * camera's MAC address, e.g. "MAC02:56:58:7F:00:02"). */
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "vexa/gentl.h"
#include "vexa/vexa_ext.h"

#define NUM_BUFFERS 4

/* Finds the element whose Name attribute is `name` in a GenICam XML and copies
 * the text of its child element `child` (e.g. "pValue", "Address") into out.
 * A real application uses a GenICam node map; this is enough for a plain file. */
static int ChildText(const char* xml, const char* name, const char* child, char* out, size_t size) {
  char attr[160], open[64], close[64];
  snprintf(attr, sizeof attr, "Name=\"%s\"", name);
  snprintf(open, sizeof open, "<%s>", child);
  snprintf(close, sizeof close, "</%s>", child);
  const char* node = strstr(xml, attr);
  if (!node) return 0;
  const char* next = strstr(node + 1, "Name=\""); /* the next named node bounds this one's children */
  const char* start = strstr(node, open);
  if (!start || (next && start > next)) return 0;
  start += strlen(open);
  const char* end = strstr(start, close);
  if (!end || (size_t)(end - start) >= size) return 0;
  memcpy(out, start, (size_t)(end - start));
  out[end - start] = 0;
  return 1;
}

/* The register address behind a feature: follow pValue until a node has an Address. */
static int FeatureAddress(const char* xml, const char* feature, uint32_t* address) {
  char name[128], text[128];
  snprintf(name, sizeof name, "%s", feature);
  for (int hop = 0; hop < 4; ++hop) {
    if (ChildText(xml, name, "Address", text, sizeof text)) {
      *address = (uint32_t)strtoul(text, NULL, 0);
      return 1;
    }
    if (!ChildText(xml, name, "pValue", text, sizeof text)) return 0;
    snprintf(name, sizeof name, "%s", text);
  }
  return 0;
}

/* Camera registers are big-endian 32-bit words. */
static GC_ERROR WriteRegister(PORT_HANDLE port, uint32_t address, uint32_t value) {
  uint8_t b[4] = {(uint8_t)(value >> 24), (uint8_t)(value >> 16), (uint8_t)(value >> 8), (uint8_t)value};
  uint32_t size = 4;
  return GCWriteData(port, address, b, &size);
}

static GC_ERROR ReadRegister(PORT_HANDLE port, uint32_t address, uint32_t* value) {
  uint8_t b[4];
  uint32_t size = 4;
  GC_ERROR e = GCReadData(port, address, b, &size);
  *value = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
  return e;
}

/* Opens the first camera on `wanted` (or on any interface) whose name contains `device`. */
static GC_ERROR OpenCamera(TL_HANDLE tl, const char* wanted, const char* device, IF_HANDLE* iface, DEV_HANDLE* dev) {
  uint32_t numIfaces = 0;
  GC_ERROR e = TLGetNumInterfaces(tl, &numIfaces);
  for (uint32_t i = 0; e == GC_ERR_SUCCESS && i < numIfaces; ++i) {
    char ifname[256];
    uint32_t size = sizeof ifname;
    if (TLGetInterfaceName(tl, i, ifname, &size) != GC_ERR_SUCCESS) continue;
    if (wanted && strcmp(ifname, wanted) != 0) continue;
    if (TLOpenInterface(tl, ifname, iface) != GC_ERR_SUCCESS) continue;
    uint32_t numDevices = 0;
    TLGetNumDevices(*iface, &numDevices); /* runs a discovery: waits for the cameras' answers */
    for (uint32_t d = 0; d < numDevices; ++d) {
      char name[256];
      size = sizeof name;
      if (TLGetDeviceName(*iface, d, name, &size) != GC_ERR_SUCCESS) continue;
      if (device && !strstr(name, device)) continue;
      printf("camera %s on %s\n", name, ifname);
      return TLOpenDevice(*iface, name, DEVICE_ACCESS_EXCLUSIVE_CONTROL, dev);
    }
    TLCloseInterface(*iface);
    *iface = NULL;
  }
  return GC_ERR_INVALID_ID;
}

int main(int argc, char** argv) {
  const char* wanted = NULL;
  const char* device = NULL;
  int count = 10;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--interface") == 0 && i + 1 < argc)
      wanted = argv[++i];
    else if (strcmp(argv[i], "--device") == 0 && i + 1 < argc)
      device = argv[++i];
    else if (strcmp(argv[i], "--count") == 0 && i + 1 < argc)
      count = atoi(argv[++i]);
    else {
      fprintf(stderr, "usage: %s [--interface NAME] [--device TEXT] [--count N]\n", argv[0]);
      return 2;
    }
  }
  if (count < 1) count = 1;

  int status = 1, fd = -1;
  TL_HANDLE tl = NULL;
  IF_HANDLE iface = NULL;
  DEV_HANDLE dev = NULL;
  DS_HANDLE ds = NULL;
  EVENT_HANDLE ev = NULL;
  BUFFER_HANDLE handles[NUM_BUFFERS] = {0};
  void* buffers[NUM_BUFFERS] = {0};
  char* xml = NULL;
  uint32_t startAddress = 0, stopAddress = 0, payload = 0, payloadAddress = 0;
  GC_ERROR e;

  if ((e = TLOpen(&tl)) != GC_ERR_SUCCESS) goto fail;
  if ((e = OpenCamera(tl, wanted, device, &iface, &dev)) != GC_ERR_SUCCESS) {
    fprintf(stderr, "grab: no camera could be opened (%d)\n", (int)e);
    goto done;
  }

  /* The camera's description file says where its features live. */
  uint32_t size = 0;
  if ((e = VexaGetDescriptionFile(dev, NULL, &size)) != GC_ERR_SUCCESS) goto fail;
  xml = malloc(size);
  if (!xml || (e = VexaGetDescriptionFile(dev, xml, &size)) != GC_ERR_SUCCESS) goto fail;
  if (!FeatureAddress(xml, "AcquisitionStart", &startAddress) ||
      !FeatureAddress(xml, "AcquisitionStop", &stopAddress) || !FeatureAddress(xml, "PayloadSize", &payloadAddress)) {
    fprintf(stderr, "grab: the camera's description file lacks AcquisitionStart/Stop or PayloadSize\n");
    goto done;
  }
  if ((e = ReadRegister(dev, payloadAddress, &payload)) != GC_ERR_SUCCESS) goto fail;

  /* Stream channel 0, buffers, and an event object that signals each filled buffer. */
  if ((e = DevCreateDataStream(dev, 0, &ds)) != GC_ERR_SUCCESS) goto fail;
  for (int i = 0; i < NUM_BUFFERS; ++i) {
    buffers[i] = malloc(payload);
    if (!buffers[i]) goto done;
    if ((e = DSAnnounceBuffer(ds, buffers[i], payload, NULL, &handles[i])) != GC_ERR_SUCCESS) goto fail;
    if ((e = DSQueueBuffer(ds, handles[i])) != GC_ERR_SUCCESS) goto fail;
  }
  fd = eventfd(0, EFD_CLOEXEC);
  if (fd < 0 || (e = GCRegisterEvent(ds, EVENT_TYPE_NEW_BUFFER, fd, &ev)) != GC_ERR_SUCCESS) goto fail;
  if ((e = DSStartAcquisition(ds, 0, UINT64_MAX)) != GC_ERR_SUCCESS) goto fail;
  if ((e = WriteRegister(dev, startAddress, 1)) != GC_ERR_SUCCESS) goto fail;

  for (int n = 1; n <= count; ++n) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) {
      fprintf(stderr, "grab: no image within 5 s\n");
      goto done;
    }
    BUFFER_HANDLE filled = NULL;
    uint32_t handleSize = sizeof filled;
    GC_ERROR result = GCGetEventData(ev, &filled, &handleSize);
    uint64_t width = 0, height = 0;
    uint32_t eight = 8;
    DSGetBufferInfo(ds, filled, BUFFER_INFO_WIDTH, NULL, &width, &eight);
    eight = 8;
    DSGetBufferInfo(ds, filled, BUFFER_INFO_HEIGHT, NULL, &height, &eight);
    printf("frame %d: %llu x %llu pixels%s\n", n, (unsigned long long)width, (unsigned long long)height,
           result == GC_ERR_SUCCESS ? "" : " (incomplete)");
    if ((e = DSQueueBuffer(ds, filled)) != GC_ERR_SUCCESS) goto fail;
  }
  status = 0;
  goto done;

fail:
  fprintf(stderr, "grab: failed with GC_ERROR %d\n", (int)e);
done:
  if (dev && startAddress) WriteRegister(dev, stopAddress, 1);
  if (ds) DSStopAcquisition(ds, 0);
  if (ev) GCUnregisterEvent(ev, NULL);
  if (fd >= 0) close(fd);
  for (int i = 0; i < NUM_BUFFERS; ++i)
    if (handles[i]) DSRevokeBuffer(ds, handles[i], NULL, NULL);
  if (dev) DevClose(dev);
  for (int i = 0; i < NUM_BUFFERS; ++i) free(buffers[i]);
  free(xml);
  if (iface) TLCloseInterface(iface);
  if (tl) TLClose(tl);
  return status;
}
