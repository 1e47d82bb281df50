// qrxreg's settings: the store under the environment, ranges checked.
#include <gtest/gtest.h>

#include <cstdlib>

#include "settings.h"
#include "test_env.h"
#include "vexa/platform/store.h"

namespace qrxreg {
namespace {

namespace platform = vexa::platform;

class ScopedEnv {
 public:
  // Saves the variable's current value if it has one, then sets it, or unsets it when value is
  // null. Only the name pointer is kept, so the name must outlive the object.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The comma expression assigns both old_ and had_ under the one if.
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Restores the saved value, or unsets the variable if it was not set before. Objects in one
  // scope are destroyed in reverse order, so nested overrides of the same name unwind correctly.
  ~ScopedEnv() {
    if (had_)
      ::setenv(name_, old_.c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// The bytes are stored with a NUL appended. ASSERT_EQ in a void helper returns only from this
// helper, not from the calling test.
void StoreString(const platform::StoreKey& key, const char* name, const std::string& v) {
  platform::StoreValue value{name, platform::kRegSz, std::vector<uint8_t>(v.begin(), v.end())};
  value.data.push_back(0);
  ASSERT_EQ(platform::StoreSetValue(key, value), platform::StoreStatus::Ok);
}

// Three layers are checked in turn. With the variables unset and no stored values, the defaults
// apply. Stored values then replace them, and variables set afterwards replace the stored device,
// timeout and bus, while the interface still comes from the store.
TEST(QrxregSettings, EnvironmentOverStoreOverDefaults) {
  vexa::test::ScopedConfigDir dir;
  ScopedEnv i("VEXA_QRXREG_INTERFACE", nullptr), d("VEXA_QRXREG_DEVICE", nullptr),
      t("VEXA_QRXREG_READ_TIMEOUT", nullptr), b("VEXA_COMPONENT_BUS", nullptr);
  Settings s;
  std::string error;
  ASSERT_TRUE(LoadSettings(&s, &error)) << error;
  EXPECT_FALSE(s.interface || s.device);
  EXPECT_EQ(s.readTimeoutMs, 1000u);
  EXPECT_EQ(s.bus, vexa::component::BusKind::Session);

  platform::StoreKey key;
  // The true argument creates the key if it does not exist. The same key is used both to write the
  // values and, later, to close it.
  ASSERT_EQ(platform::StoreOpenKey(platform::RootKey::CurrentUser, kStoreKey,
                                   platform::kKeyQueryValue | platform::kKeySetValue, true, &key),
            platform::StoreStatus::Ok);
  StoreString(key, "Interface", "Filter\\lo");
  StoreString(key, "Device", "127.0.0.7");
  ASSERT_EQ(platform::StoreSetValue(key, platform::MakeDword("ReadTimeout", 250)), platform::StoreStatus::Ok);
  Settings fromStore;
  ASSERT_TRUE(LoadSettings(&fromStore, &error)) << error;
  EXPECT_EQ(fromStore.interface, "Filter\\lo");
  EXPECT_EQ(fromStore.device, "127.0.0.7");
  EXPECT_EQ(fromStore.readTimeoutMs, 250u);

  // The interface variable stays unset here, so fromEnv must still take the interface from the
  // store.
  ScopedEnv d2("VEXA_QRXREG_DEVICE", "02:56:58:00:11:01"), t2("VEXA_QRXREG_READ_TIMEOUT", "40"),
      b2("VEXA_COMPONENT_BUS", "System");
  Settings fromEnv;
  ASSERT_TRUE(LoadSettings(&fromEnv, &error)) << error;
  EXPECT_EQ(fromEnv.interface, "Filter\\lo");
  EXPECT_EQ(fromEnv.device, "02:56:58:00:11:01");
  EXPECT_EQ(fromEnv.readTimeoutMs, 40u);
  EXPECT_EQ(fromEnv.bus, vexa::component::BusKind::System);
  platform::StoreCloseKey(&key);
}

TEST(QrxregSettings, ValuesOutOfRangeAreRefused) {
  vexa::test::ScopedConfigDir dir;
  // A non-number, 20001, a negative, a value too large for 32 bits and exponent notation are each
  // refused, and the error names the variable.
  for (const char* bad : {"abc", "20001", "-5", "99999999999", "1e3"}) {
    ScopedEnv t("VEXA_QRXREG_READ_TIMEOUT", bad);
    Settings s;
    std::string error;
    EXPECT_FALSE(LoadSettings(&s, &error)) << bad;
    EXPECT_NE(error.find("VEXA_QRXREG_READ_TIMEOUT"), std::string::npos) << error;
  }
  // With the variable cleared, only the stored value is judged. A stored 600000 is refused with an
  // error that names ReadTimeout.
  ScopedEnv t("VEXA_QRXREG_READ_TIMEOUT", nullptr);
  platform::StoreKey key;
  ASSERT_EQ(platform::StoreOpenKey(platform::RootKey::CurrentUser, kStoreKey,
                                   platform::kKeyQueryValue | platform::kKeySetValue, true, &key),
            platform::StoreStatus::Ok);
  ASSERT_EQ(platform::StoreSetValue(key, platform::MakeDword("ReadTimeout", 600000)), platform::StoreStatus::Ok);
  platform::StoreCloseKey(&key);
  Settings s;
  std::string error;
  EXPECT_FALSE(LoadSettings(&s, &error));
  EXPECT_NE(error.find("ReadTimeout"), std::string::npos) << error;
}

}  // namespace
}  // namespace qrxreg
