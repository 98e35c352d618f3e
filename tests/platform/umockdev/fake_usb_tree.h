#pragma once
// A made-up udev device tree (umockdev test bed) for the discovery and
// hot-plug tests: USB devices with interfaces, tty and hidraw children, their
// attributes and udev properties, and uevents on demand. Only valid while the
// umockdev preload library is active (see umockdev_main.cpp).
#include <umockdev.h>

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class FakeUsbTree {
 public:
  using Pairs = std::vector<std::pair<std::string, std::string>>;

  struct UsbDevice {
    std::string name;  // kernel name = bus port, e.g. "1-2"
    std::string vid, pid;
    const char* serial = nullptr;  // nullptr: the device has no serial string
    std::string product = "Counter";
    std::string manufacturer = "Maker";
    std::string bcd = "0100";
    std::string busnum = "1", devnum = "2";
  };

  FakeUsbTree() : tb_(umockdev_testbed_new()) {}
  ~FakeUsbTree() { g_object_unref(tb_); }
  FakeUsbTree(const FakeUsbTree&) = delete;
  FakeUsbTree& operator=(const FakeUsbTree&) = delete;

  // Adds a device under parent (empty: top level); returns its sysfs path.
  std::string add(const std::string& subsystem, const std::string& name, const std::string& parent,
                  const Pairs& attributes, const Pairs& properties) {
    std::vector<gchar*> attrs = Flatten(attributes), props = Flatten(properties);
    gchar* path = umockdev_testbed_add_devicev(tb_, subsystem.c_str(), name.c_str(),
                                               parent.empty() ? nullptr : parent.c_str(), attrs.data(), props.data());
    if (!path) throw std::runtime_error("umockdev: cannot add " + name);
    std::string result = path;
    g_free(path);
    return result;
  }

  std::string addUsbDevice(const UsbDevice& d) {
    Pairs attrs = {{"idVendor", d.vid}, {"idProduct", d.pid}, {"bcdDevice", d.bcd},
                   {"product", d.product}, {"manufacturer", d.manufacturer},
                   {"busnum", d.busnum}, {"devnum", d.devnum}};
    if (d.serial) attrs.emplace_back("serial", d.serial);
    return add("usb", d.name, "", attrs,
               {{"DEVTYPE", "usb_device"}, {"DEVNAME", "/dev/bus/usb/00" + d.busnum + "/00" + d.devnum},
                {"PRODUCT", d.vid + "/" + d.pid + "/" + d.bcd}});
  }

  std::string addInterface(const std::string& usb, const std::string& name, const std::string& number) {
    return add("usb", name, usb, {{"bInterfaceNumber", number}}, {{"DEVTYPE", "usb_interface"}});
  }

  // A tty node; byIdLink empty: udev made no stable link.
  std::string addTty(const std::string& parent, const std::string& name, const std::string& byIdLink,
                     const Pairs& extraProperties = {}) {
    Pairs props = {{"DEVNAME", "/dev/" + name}};
    if (!byIdLink.empty()) props.emplace_back("DEVLINKS", byIdLink + " /dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0");
    props.insert(props.end(), extraProperties.begin(), extraProperties.end());
    return add("tty", name, parent, {}, props);
  }

  // A hidraw node below a HID device below interface.
  std::string addHidraw(const std::string& interface, const std::string& hidName, const std::string& name) {
    const std::string hid = add("hid", hidName, interface, {}, {});
    return add("hidraw", name, hid, {}, {{"DEVNAME", "/dev/" + name}});
  }

  void remove(const std::string& sysPath) { umockdev_testbed_remove_device(tb_, sysPath.c_str()); }
  void uevent(const std::string& sysPath, const char* action) { umockdev_testbed_uevent(tb_, sysPath.c_str(), action); }

 private:
  // NULL-terminated name, value, name, value ... array; the strings stay owned
  // by the pairs, which outlive the call.
  static std::vector<gchar*> Flatten(const Pairs& pairs) {
    std::vector<gchar*> out;
    for (const auto& [k, v] : pairs) {
      out.push_back(const_cast<gchar*>(k.c_str()));
      out.push_back(const_cast<gchar*>(v.c_str()));
    }
    out.push_back(nullptr);
    return out;
  }

  UMockdevTestbed* tb_;
};
