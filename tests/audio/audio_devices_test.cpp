/*
 * Checks how microphones are classified, named, listed and chosen. Plain functions turn a device
 * into a kind with a score, a key and a display name, and a set of ids into a fingerprint.
 * DeviceCatalogue builds on these over a fake host to pick a device and to list them. It remembers
 * devices between calls, so in the selection tests the order of host changes and calls is part of
 * the case.
 */
#include "audio/audio_devices.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "platform/fake/fake_audio_host.hpp"

namespace dovize::audio {
namespace {

using platform::fake_device;
using platform::FakeAudioHost;
using platform::InterfaceType;

// The score ranks devices for automatic selection. An unknown interface (30) stands above
// Bluetooth (10), and virtual and display port inputs come last (5). A name that says nothing,
// such as PCI, gives no kind at all rather than unknown.
TEST(DeviceKindTest, InterfaceTableAndEnumeratorNames) {
  EXPECT_EQ(kind_of_interface(InterfaceType::usb), (DeviceKind{"usb", 100}));
  EXPECT_EQ(kind_of_interface(InterfaceType::thunderbolt), (DeviceKind{"thunderbolt", 90}));
  EXPECT_EQ(kind_of_interface(InterfaceType::spdif), (DeviceKind{"spdif", 50}));
  EXPECT_EQ(kind_of_interface(InterfaceType::bluetooth), (DeviceKind{"bluetooth", 10}));
  EXPECT_EQ(kind_of_interface(InterfaceType::display_port), (DeviceKind{"display_port", 5}));
  EXPECT_EQ(kind_of_interface(InterfaceType::unknown), (DeviceKind{"unknown", 30}));
  EXPECT_EQ(classify_by_enumerator_name("usb"), (DeviceKind{"usb", 100}));
  EXPECT_EQ(classify_by_enumerator_name("BTHHFENUM"), (DeviceKind{"bluetooth", 10}));
  EXPECT_EQ(classify_by_enumerator_name("MMDEVAPI"), (DeviceKind{"virtual", 5}));
  EXPECT_EQ(classify_by_enumerator_name("PCI"), std::nullopt);
}

TEST(DeviceKindTest, ClassificationAndNames) {
  auto d = fake_device("src.usb", "USB Mic", InterfaceType::usb);
  EXPECT_EQ(classify_input_device(d.info), (DeviceKind{"usb", 100}));
  EXPECT_EQ(device_key(d.info), "src.usb");
  EXPECT_EQ(device_display_name(d.info), "USB Mic");
  // The interface name goes before the device's own name, unless it is empty.
  d.info.description->interface_name = "Vendor Adapter";
  EXPECT_EQ(device_display_name(d.info), "Vendor Adapter");
  d.info.description->interface_name = "";
  EXPECT_EQ(device_display_name(d.info), "USB Mic");

  auto v = fake_device("virt", "Virtual", InterfaceType::unknown);
  // The virtual flag counts even though the interface is unknown; otherwise the device would score
  // 30 and not 5.
  v.info.description->is_virtual = true;
  EXPECT_EQ(classify_input_device(v.info), (DeviceKind{"virtual", 5}));

  // Without a description the raw name still serves as key and stable id, but the user sees a
  // fixed text. With no name either, the key becomes "unknown" while the stable id stays empty.
  platform::InputDevice broken;
  broken.name = std::string("raw-name");
  EXPECT_EQ(device_display_name(broken), "Unknown Device");
  EXPECT_EQ(device_key(broken), "raw-name");
  EXPECT_EQ(device_stable_id(broken), "raw-name");
  EXPECT_EQ(classify_input_device(broken), (DeviceKind{"unknown", 30}));
  platform::InputDevice nothing;
  EXPECT_EQ(device_key(nothing), "unknown");
  EXPECT_EQ(device_stable_id(nothing), "");
}

TEST(FingerprintTest, SipHash13OverSortedIdsWithTerminators) {
  // Reference values computed independently (SipHash-1-3, zero key).
  EXPECT_EQ(device_set_fingerprint({"a"}), 8186225505942432243ull);
  EXPECT_EQ(device_set_fingerprint({"beta", "alsa_input.usb"}), 10075512205301457495ull);
  EXPECT_EQ(device_set_fingerprint({std::string(20, 'x')}), 13401709812408664822ull);
  EXPECT_EQ(device_set_fingerprint({"b", "a"}), device_set_fingerprint({"a", "b"}));
  // Joined with nothing between them, a and b would feed the hash the same bytes as ab, and two
  // different sets would look alike.
  EXPECT_NE(device_set_fingerprint({"ab"}), device_set_fingerprint({"a", "b"}));
}

// Comparing the dumped text pins the key order too. The two resolved keys are left out when unset,
// not written as null.
TEST(DeviceInfoTest, JsonKeysInOrder) {
  AudioDeviceInfo plain{"k", "n", "usb", 100, true, std::nullopt, std::nullopt};
  EXPECT_EQ(to_json(plain).dump(), R"({"id":"k","name":"n","device_type":"usb","score":100,"is_default":true})");
  AudioDeviceInfo head{"system", "system", "system", 0, false, "USB Mic", "usb"};
  EXPECT_EQ(to_json(head).dump(),
            R"({"id":"system","name":"system","device_type":"system","score":0,"is_default":false,)"
            R"("resolved_device_name":"USB Mic","resolved_device_type":"usb"})");
}

class CatalogueTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeAudioHost> host = std::make_shared<FakeAudioHost>();
  DeviceCatalogue cat{host};
};

TEST_F(CatalogueTest, UsbBeatsBuiltInAndListIsOrdered) {
  host->set_devices({fake_device("builtin", "Internal Mic", InterfaceType::built_in),
                     fake_device("usb1", "USB Mic", InterfaceType::usb),
                     fake_device("bt", "Headset", InterfaceType::bluetooth),
                     fake_device("null.src", "Null", InterfaceType::virtual_device)});
  host->set_default("builtin");
  auto sel = cat.auto_select_input_device();
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->key, "usb1");
  EXPECT_EQ(sel->display_name, "USB Mic");
  // The fingerprint covers the virtual device as well, although the list below hides it.
  EXPECT_EQ(sel->fingerprint, device_set_fingerprint({"builtin", "usb1", "bt", "null.src"}));

  auto list = cat.list_input_devices();
  ASSERT_TRUE(list.ok());
  std::vector<std::string> ids;
  for (auto& e : *list) ids.push_back(e.id);
  // Default first, then by display name; the virtual device is hidden.
  EXPECT_EQ(ids, (std::vector<std::string>{"system", "builtin", "bt", "usb1"}));
  // The system entry names what automatic selection picks, the USB microphone, and not the host's
  // default, which is the built-in one.
  EXPECT_EQ((*list)[0].resolved_device_name, "USB Mic");
  EXPECT_EQ((*list)[0].resolved_device_type, "usb");
  EXPECT_TRUE((*list)[1].is_default);
}

TEST_F(CatalogueTest, NewDeviceWinsTieAndUnplugReturns) {
  host->set_devices({fake_device("usb-b", "B Mic", InterfaceType::usb)});
  // This first call makes usb-b known. Without it both devices would be equally new at the next
  // call, and the tie would go to B Mic by name.
  EXPECT_EQ(cat.auto_select_input_device()->key, "usb-b");
  host->add_device(fake_device("usb-z", "Z Mic", InterfaceType::usb));
  EXPECT_EQ(cat.auto_select_input_device()->key, "usb-z");  // added beats name order
  EXPECT_EQ(cat.auto_select_input_device()->key, "usb-z");  // unchanged set keeps the choice
  host->remove_device("usb-z");
  EXPECT_EQ(cat.auto_select_input_device()->key, "usb-b");
  // An unplugged device is forgotten, not just passed over.
  EXPECT_EQ(cat.state_snapshot().known.count("usb-z"), 0u);
}

TEST_F(CatalogueTest, TieBreaksByDefaultThenName) {
  host->set_devices({fake_device("u2", "B Mic", InterfaceType::usb), fake_device("u1", "A Mic", InterfaceType::usb)});
  host->set_default("u2");
  EXPECT_EQ(cat.auto_select_input_device()->key, "u2");
  // A new catalogue is needed: the first one has already chosen u2 and keeps its choice while the
  // set of devices is unchanged.
  DeviceCatalogue fresh(host);
  host->set_default(std::nullopt);
  EXPECT_EQ(fresh.auto_select_input_device()->key, "u1");
}

TEST_F(CatalogueTest, VirtualOnlyListAndEmptyAndErrors) {
  host->set_devices({fake_device("v1", "Null", InterfaceType::virtual_device)});
  auto list = cat.list_input_devices();
  // The system entry and the virtual device: with nothing else to offer, virtual inputs are no
  // longer hidden.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].device_type, "virtual");

  host->set_devices({});
  log::ScopedCapture cap;
  EXPECT_FALSE(cat.auto_select_input_device());
  EXPECT_TRUE(cap.contains("[AutoSelect] No input devices found"));
  list = cat.list_input_devices();
  // The system entry stays even without devices, but then resolves to nothing.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_FALSE((*list)[0].resolved_device_name);

  host->set_enumeration_error("boom");
  EXPECT_EQ(cat.list_input_devices().error(), "boom");
  // Selection turns a failed listing into no choice, the same answer as for no devices; the list
  // passes the error on.
  EXPECT_FALSE(cat.auto_select_input_device());
}

// The shared extended name gives both devices one key. The default is matched by key, so both rows
// carry the flag, and selection returns the first device of the host's list although id-b is the
// default.
TEST_F(CatalogueTest, SameKeyDevicesBothDefaultFirstReturned) {
  auto a = fake_device("id-a", "Mic", InterfaceType::usb);
  auto b = fake_device("id-b", "Mic", InterfaceType::usb);
  a.info.description->extended_names = {"shared"};
  b.info.description->extended_names = {"shared"};
  host->set_devices({a, b});
  host->set_default("id-b");
  auto list = cat.list_input_devices();
  EXPECT_TRUE((*list)[1].is_default);
  EXPECT_TRUE((*list)[2].is_default);
  auto sel = cat.auto_select_input_device();
  EXPECT_EQ(sel->device.handle, "id-a");
}

}  // namespace
}  // namespace dovize::audio
