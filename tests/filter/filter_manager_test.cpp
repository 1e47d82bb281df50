// The filter adapter manager: adapters it lists, its older frame interface and
// the engine's bindings it starts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_env.h"
#include "transport/FilterManager.h"
#include "vexa/platform/adapters.h"
#include "vexa/platform/store.h"
#include "vexa/tarvosetup/tarvosetup.h"

using vexa::platform::AdapterInfo;
using vexa::platform::ScopedAdapterList;

namespace {
// Builds one test adapter whose name doubles as its description. Only a non-loopback adapter with
// a nonzero macLast gets the hardware address 02:00:00:00:00:macLast; the others keep the address
// they were constructed with. macLast is also the index, so lo and tun0 both get index 0.
AdapterInfo Adapter(const std::string& name, bool up, bool loopback, uint8_t macLast, uint32_t ip) {
  AdapterInfo a;
  a.name = a.description = name;
  a.up = up;
  a.loopback = loopback;
  if (!loopback && macLast) a.mac[0] = 0x02, a.mac[5] = macLast;  // 0: no hardware address
  a.addresses.push_back({ip, 0x00FFFFFF});
  a.index = macLast;
  return a;
}

// Turns the 16-bit name into a std::string, stopping at the first zero or after 1024 units; each
// unit keeps only its low byte.
std::string Name(const TARVO_BINDING_ITEM& it) {
  std::string s;
  for (size_t i = 0; i < 1024 && it.name[i]; ++i) s.push_back(static_cast<char>(it.name[i]));
  return s;
}
}  // namespace

// Of the four adapters, eth8 is down and tun0 has no hardware address, which leaves lo and eth7
// served.
TEST(FilterBindings, FreshSetupServesUpAdaptersAndLoopback) {
  vexa::test::ScopedConfigDir cfg;
  ScopedAdapterList list({Adapter("lo", true, true, 0, 0x0100007F), Adapter("eth7", true, false, 7, 0x0101FEA9),
                          Adapter("eth8", false, false, 8, 0x0201FEA9), Adapter("tun0", true, false, 0, 0x0301FEA9)});
  std::vector<TARVO_BINDING_ITEM> items(4);
  uint32_t count = 0;
  // Called with 1, the binding table is filled up to the capacity of 4, and count receives the
  // number of bindings.
  ASSERT_EQ(TarvoSetupControlBindingsEx(1, items.data(), 4, &count), 0u);
  ASSERT_EQ(count, 2u) << "the adapter that is down and the one without a hardware address are not served";
  EXPECT_EQ(Name(items[0]), "lo");
  EXPECT_EQ(Name(items[1]), "eth7");
  EXPECT_EQ(items[1].enabled, 1u);
  count = 0;
  EXPECT_EQ(TarvoSetupControlBindings(1, nullptr, &count), 0u) << "a null table only counts";
  EXPECT_EQ(count, 2u);

  // Disable eth7; an item naming no adapter is ignored.
  TARVO_BINDING_ITEM change[2] = {};
  const char* names[] = {"eth7", "nothing"};
  for (int i = 0; i < 2; ++i)
    for (size_t k = 0; names[i][k]; ++k) change[i].name[k] = static_cast<uint16_t>(names[i][k]);
  uint32_t two = 2;
  // Called with 0, the table is applied rather than filled: eth7 is matched by name and disabled,
  // and "nothing" matches no adapter.
  ASSERT_EQ(TarvoSetupControlBindings(0, change, &two), 0u);
  ASSERT_EQ(TarvoSetupControlBindingsEx(1, items.data(), 4, &count), 0u);
  EXPECT_EQ(items[1].enabled, 0u);
  EXPECT_EQ(items[0].enabled, 1u) << "an adapter without a matching item keeps its state";

  std::vector<std::string> adapters;
  // Each enabled binding is listed as "Filter\\" followed by the adapter name, so only lo remains
  // once eth7 is off.
  CFilterManager::GetAdaptersList(&adapters);
  EXPECT_EQ(adapters, (std::vector<std::string>{"Filter\\lo"})) << "disabled bindings are not listed";

  // An unknown backend name is refused with the binding-change error, and the backend of lo is
  // left unchanged.
  EXPECT_EQ(TarvoSetupSetBackend("lo", "bogus"), static_cast<uint32_t>(TARVOSETUP_ERR_BINDING_CHANGE));
  ASSERT_EQ(TarvoSetupSetBackend("lo", "udp"), 0u);
  char backend[16];
  ASSERT_EQ(TarvoSetupGetBackend("lo", backend, sizeof backend), 0u);
  EXPECT_STREQ(backend, "udp");
  char reason[128];
  // For an adapter that does not exist the check returns 0 and writes its reason into the buffer.
  EXPECT_EQ(TarvoSetupCheckBackend("nothing", "udp", reason, sizeof reason), 0);
  EXPECT_NE(std::string(reason).find("no adapter"), std::string::npos) << reason;
}

// The packet ring's block time-out per adapter: range-checked when set and when
// read back from the store (a hand-edited value outside the range gives the default).
TEST(FilterBindings, BlockTimeoutIsKeptPerAdapterWithinItsRange) {
  vexa::test::ScopedConfigDir cfg;
  ScopedAdapterList list({Adapter("lo", true, true, 0, 0x0100007F), Adapter("eth7", true, false, 7, 0x0101FEA9)});
  // The accepted range is 1 to 100. 0, 101 and 0xFFFFFFFF are refused below, and an adapter that
  // never had a value set reads 2.
  uint32_t ms = 0;
  ASSERT_EQ(TarvoSetupGetBlockTimeout("lo", &ms), 0u);
  EXPECT_EQ(ms, 2u) << "the default";
  for (uint32_t bad : {0u, 101u, 0xFFFFFFFFu})
    EXPECT_EQ(TarvoSetupSetBlockTimeout("lo", bad), static_cast<uint32_t>(TARVOSETUP_ERR_BINDING_CHANGE)) << bad;
  EXPECT_NE(TarvoSetupSetBlockTimeout(nullptr, 1), 0u);
  EXPECT_NE(TarvoSetupGetBlockTimeout("lo", nullptr), 0u);
  EXPECT_EQ(TarvoSetupGetBlockTimeout("nothing", &ms), static_cast<uint32_t>(TARVOSETUP_ERR_NOT_INSTALLED));
  ASSERT_EQ(TarvoSetupSetBlockTimeout("lo", 1), 0u);
  ASSERT_EQ(TarvoSetupSetBlockTimeout("eth7", 100), 0u);
  ASSERT_EQ(TarvoSetupGetBlockTimeout("lo", &ms), 0u);
  EXPECT_EQ(ms, 1u);
  ASSERT_EQ(TarvoSetupGetBlockTimeout("eth7", &ms), 0u);
  EXPECT_EQ(ms, 100u) << "each adapter its own";

  using namespace vexa::platform;
  // Opens the stored settings of the lo binding directly, so that values outside the range can be
  // written without the range check of the setter.
  StoreKey k;
  ASSERT_EQ(StoreOpenKey(RootKey::LocalMachine, "Software\\Corvane\\Vexa\\Network\\qr_TARVOd\\Bindings\\lo",
                         kKeyQueryValue | kKeySetValue, true, &k),
            StoreStatus::Ok);
  for (uint32_t stored : {0u, 5000u}) {
    ASSERT_EQ(StoreSetValue(k, MakeDword("BlockTimeoutMs", stored)), StoreStatus::Ok);
    ASSERT_EQ(TarvoSetupGetBlockTimeout("lo", &ms), 0u);
    EXPECT_EQ(ms, 2u) << "stored " << stored << " is outside the range";
  }
}

TEST(FilterBindings, UninstalledEngineServesNothing) {
  vexa::test::ScopedConfigDir cfg;
  ScopedAdapterList list({Adapter("lo", true, true, 0, 0x0100007F)});
  // The bindings are stopped before the engine is uninstalled.
  TarvoSetupStopBindings();
  ASSERT_EQ(TarvoSetupUninstall(), 0u);
  EXPECT_EQ(TarvoSetupUninstall(), 0u) << "uninstalling twice is fine";
  uint32_t count = 0;
  EXPECT_EQ(TarvoSetupControlBindings(1, nullptr, &count), static_cast<uint32_t>(TARVOSETUP_ERR_NOT_INSTALLED));
  // The sentinel entry shows that GetAdaptersList returns 0 without clearing or changing the
  // caller's list.
  std::vector<std::string> adapters{"untouched"};
  EXPECT_EQ(CFilterManager::GetAdaptersList(&adapters), 0);
  EXPECT_EQ(adapters, (std::vector<std::string>{"untouched"})) << "the list is left as it was";
  CFilterManager mgr("Filter\\lo");
  EXPECT_FALSE(mgr.IsValid()) << "without the engine the manager stays invalid";
  // A 16-bit path "/no" that does not exist makes the install fail with the copy error. Installing
  // with two null arguments succeeds, after which lo is again the one served binding.
  const uint16_t missing[] = {'/', 'n', 'o', 0};
  EXPECT_EQ(TarvoSetupInstall(missing, nullptr), static_cast<uint32_t>(TARVOSETUP_ERR_COPY_INF));
  ASSERT_EQ(TarvoSetupInstall(nullptr, nullptr), 0u);
  EXPECT_EQ(TarvoSetupControlBindings(1, nullptr, &count), 0u);
  EXPECT_EQ(count, 1u);
}

// LockImage takes a starting slot in *index, locks the first free slot from there, writes it back
// into *index and returns 1. It returns 0 when slots 1 to 4 are all locked.
TEST(FilterManagerFrames, LockImageWalksSlotsOneToFour) {
  vexa::test::ScopedConfigDir cfg;
  CFilterManager mgr("Filter\\lo");
  ASSERT_TRUE(mgr.IsValid());
  EXPECT_EQ(mgr.GetNICType(), 4);
  // Trace of the calls below: 7 locks slot 1, then 2 and 4 are taken directly. A start at 1 then
  // skips slots 1 and 2 and lands on 3.
  int index = 7;  // 5 or more starts at slot 1
  ASSERT_EQ(mgr.LockImage(&index), 1);
  EXPECT_EQ(index, 1);
  index = 2;
  ASSERT_EQ(mgr.LockImage(&index), 1);
  index = 4;
  ASSERT_EQ(mgr.LockImage(&index), 1);
  index = 1;  // only slot 3 is free
  ASSERT_EQ(mgr.LockImage(&index), 1);
  EXPECT_EQ(index, 3);
  EXPECT_EQ(mgr.GetLastImageId(), 4);
  index = 0;
  EXPECT_EQ(mgr.LockImage(&index), 0) << "slots 1 to 4 are all locked; slot 0 is never chosen";
  EXPECT_EQ(mgr.UnlockImage(2), 1);
  index = 1;
  // After slot 2 is unlocked, a start at 1 finds 1 taken and locks 2 again.
  ASSERT_EQ(mgr.LockImage(&index), 1);
  EXPECT_EQ(index, 2);
  EXPECT_EQ(mgr.ConfigChannel(0, 3, 0x0200007F, 12221, nullptr), 1);
  mgr.SetMemoryAllocation(1048576);
  EXPECT_EQ(mgr.GetMemoryAllocation(), 0u);
  EXPECT_EQ(mgr.AllocateMemory(0, 0, 0, 0), 1);
}
