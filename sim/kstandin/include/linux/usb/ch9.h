/* Kernel stand-in: USB 2.0 chapter 9 (framework) constants and descriptors.
 * Multi-byte fields are little-endian on the wire; both hosts here are
 * little-endian, so cpu_to_le16 and friends are identities. */
#ifndef KSTANDIN_LINUX_USB_CH9_H
#define KSTANDIN_LINUX_USB_CH9_H
#include "../types.h"

typedef u16 __le16;
typedef u32 __le32;
/* The cast also truncates: 0x12345 becomes 0x2345. */
#define cpu_to_le16(x) ((u16)(x))
#define le16_to_cpu(x) ((u16)(x))
#define cpu_to_le32(x) ((u32)(x))
#define le32_to_cpu(x) ((u32)(x))

/* A request type byte is direction (bit 7), type (bits 5-6) and recipient (bits 0-4) or-ed
   together: an IN class request to an interface is 0x80 | 0x20 | 0x01 = 0xA1. */
#define USB_DIR_OUT 0
#define USB_DIR_IN 0x80
#define USB_TYPE_MASK (0x03 << 5)
#define USB_TYPE_STANDARD (0x00 << 5)
#define USB_TYPE_CLASS (0x01 << 5)
#define USB_TYPE_VENDOR (0x02 << 5)
#define USB_RECIP_MASK 0x1f
#define USB_RECIP_DEVICE 0x00
#define USB_RECIP_INTERFACE 0x01
#define USB_RECIP_ENDPOINT 0x02

#define USB_REQ_GET_STATUS 0x00
#define USB_REQ_CLEAR_FEATURE 0x01
#define USB_REQ_SET_FEATURE 0x03
#define USB_REQ_SET_ADDRESS 0x05
#define USB_REQ_GET_DESCRIPTOR 0x06
#define USB_REQ_GET_CONFIGURATION 0x08
#define USB_REQ_SET_CONFIGURATION 0x09
#define USB_REQ_GET_INTERFACE 0x0A
#define USB_REQ_SET_INTERFACE 0x0B
/* Feature selector, carried in wValue of SET_FEATURE and CLEAR_FEATURE when the recipient is an
   endpoint. */
#define USB_ENDPOINT_HALT 0

/* Packed to match the 8 bytes of a SETUP packet; field order and widths must stay as they are. */
struct usb_ctrlrequest {
  u8 bRequestType;
  u8 bRequest;
  __le16 wValue;
  __le16 wIndex;
  __le16 wLength;
} __attribute__((packed));

#define USB_DT_DEVICE 0x01
#define USB_DT_CONFIG 0x02
#define USB_DT_STRING 0x03
#define USB_DT_INTERFACE 0x04
#define USB_DT_ENDPOINT 0x05

/* The two bytes that start every descriptor, so mixed descriptors can be walked through this type:
   bDescriptorType tells the kind, bLength the step to the next. */
struct usb_descriptor_header {
  u8 bLength;
  u8 bDescriptorType;
} __attribute__((packed));

struct usb_device_descriptor {
  u8 bLength;
  u8 bDescriptorType;
  __le16 bcdUSB;
  u8 bDeviceClass;
  u8 bDeviceSubClass;
  u8 bDeviceProtocol;
  u8 bMaxPacketSize0;
  __le16 idVendor;
  __le16 idProduct;
  __le16 bcdDevice;
  u8 iManufacturer;
  u8 iProduct;
  u8 iSerialNumber;
  u8 bNumConfigurations;
} __attribute__((packed));
#define USB_DT_DEVICE_SIZE 18

struct usb_config_descriptor {
  u8 bLength;
  u8 bDescriptorType;
  /* Counts this descriptor and all that follow it in the configuration: one interface with two
     endpoints gives 9 + 9 + 2 * 7 = 32. */
  __le16 wTotalLength;
  u8 bNumInterfaces;
  u8 bConfigurationValue;
  u8 iConfiguration;
  u8 bmAttributes;
  /* In units of 2 mA at full and high speed: 50 means 100 mA. */
  u8 bMaxPower;
} __attribute__((packed));
#define USB_DT_CONFIG_SIZE 9
#define USB_CONFIG_ATT_ONE (1 << 7)
#define USB_CONFIG_ATT_SELFPOWER (1 << 6)

struct usb_interface_descriptor {
  u8 bLength;
  u8 bDescriptorType;
  u8 bInterfaceNumber;
  u8 bAlternateSetting;
  /* Endpoint 0 is not counted. */
  u8 bNumEndpoints;
  u8 bInterfaceClass;
  u8 bInterfaceSubClass;
  u8 bInterfaceProtocol;
  u8 iInterface;
} __attribute__((packed));
#define USB_DT_INTERFACE_SIZE 9
#define USB_CLASS_PER_INTERFACE 0
#define USB_CLASS_APP_SPEC 0xfe

struct usb_endpoint_descriptor {
  u8 bLength;
  u8 bDescriptorType;
  /* Number in the low four bits, direction in bit 7: 0x81 is endpoint 1 IN, 0x01 endpoint 1 OUT. */
  u8 bEndpointAddress;
  u8 bmAttributes;
  __le16 wMaxPacketSize;
  u8 bInterval;
} __attribute__((packed));
#define USB_DT_ENDPOINT_SIZE 7
#define USB_ENDPOINT_NUMBER_MASK 0x0f
#define USB_ENDPOINT_DIR_MASK 0x80
#define USB_ENDPOINT_XFERTYPE_MASK 0x03
#define USB_ENDPOINT_XFER_CONTROL 0
#define USB_ENDPOINT_XFER_ISOC 1
#define USB_ENDPOINT_XFER_BULK 2
#define USB_ENDPOINT_XFER_INT 3

enum usb_device_speed { USB_SPEED_UNKNOWN = 0, USB_SPEED_LOW, USB_SPEED_FULL, USB_SPEED_HIGH };
#endif
