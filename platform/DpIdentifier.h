#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

// Config parts of a leaf: the current value, and the value that writes go to.
enum DpConfigPart : uint16_t {
  DP_CONFIG_NONE = 0,
  DP_CONFIG_ONLINE = 1,    // ":_online"
  DP_CONFIG_ORIGINAL = 2,  // ":_original"
};

// Attributes of a config part.
enum DpAttribute : uint16_t {
  DP_ATTR_NONE = 0,
  DP_ATTR_VALUE = 1,  // ".._value"
};

// Identifies a datapoint, one of its elements, or an attribute of an
// element's config part. Element 0 is the datapoint itself (its root).
class DpIdentifier {
 public:
  DpIdentifier() = default;
  DpIdentifier(uint32_t system, uint32_t dp, uint32_t element, uint16_t config = DP_CONFIG_NONE,
               uint16_t attribute = DP_ATTR_NONE)
      : system_(system), dp_(dp), element_(element), config_(config), attribute_(attribute) {}

  uint32_t getSystem() const { return system_; }
  uint32_t getDp() const { return dp_; }
  uint32_t getElement() const { return element_; }
  uint16_t getConfig() const { return config_; }
  uint16_t getAttribute() const { return attribute_; }
  // True for the default-constructed identifier, which names nothing.
  bool isNull() const { return dp_ == 0; }
  // The same element without config part and attribute.
  DpIdentifier elementOnly() const { return DpIdentifier(system_, dp_, element_); }

  bool operator==(const DpIdentifier& o) const {
    return system_ == o.system_ && dp_ == o.dp_ && element_ == o.element_ && config_ == o.config_ &&
           attribute_ == o.attribute_;
  }
  bool operator!=(const DpIdentifier& o) const { return !(*this == o); }
  bool operator<(const DpIdentifier& o) const;

 private:
  uint32_t system_ = 0;
  uint32_t dp_ = 0;  // 0: no datapoint
  uint32_t element_ = 0;
  uint16_t config_ = DP_CONFIG_NONE;
  uint16_t attribute_ = DP_ATTR_NONE;
};

struct DpIdentifierHash {
  size_t operator()(const DpIdentifier& id) const {
    size_t h = id.getSystem();
    h = h * 1000003u ^ id.getDp();
    h = h * 1000003u ^ id.getElement();
    h = h * 1000003u ^ (static_cast<size_t>(id.getConfig()) << 16 | id.getAttribute());
    return h;
  }
};
