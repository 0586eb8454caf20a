/* Kernel stand-in: the gadget composite framework. It builds the device and
 * configuration descriptors, answers the standard control requests and hands
 * class requests for an interface or an endpoint to the function that owns
 * it; a function's setup queues its own reply on cdev->req (the framework
 * stalls ep0 when setup answers a negative value). One configuration with
 * up to four functions. */
#ifndef KSTANDIN_LINUX_USB_COMPOSITE_H
#define KSTANDIN_LINUX_USB_COMPOSITE_H
#include "gadget.h"

struct usb_configuration;
struct usb_composite_dev;

struct usb_function {
  const char* name;
  struct usb_gadget_strings** strings;
  struct usb_descriptor_header** descriptors;
  struct usb_descriptor_header** hs_descriptors;
  struct usb_configuration* config;
  int (*bind)(struct usb_configuration* c, struct usb_function* f);
  void (*unbind)(struct usb_configuration* c, struct usb_function* f);
  int (*set_alt)(struct usb_function* f, unsigned interface, unsigned alt);
  int (*get_alt)(struct usb_function* f, unsigned interface);
  void (*disable)(struct usb_function* f);
  int (*setup)(struct usb_function* f, const struct usb_ctrlrequest* ctrl);
  void (*suspend)(struct usb_function* f);
  void (*resume)(struct usb_function* f);
};

#define MAX_CONFIG_INTERFACES 16
struct usb_configuration {
  const char* label;
  struct usb_gadget_strings** strings;
  const struct usb_descriptor_header** descriptors;
  int (*bind)(struct usb_configuration* c);
  void (*unbind)(struct usb_configuration* c);
  int (*setup)(struct usb_configuration* c, const struct usb_ctrlrequest* ctrl);
  u8 bConfigurationValue;
  u8 iConfiguration;
  u8 bmAttributes;
  u8 bMaxPower;
  struct usb_composite_dev* cdev;
  /* the framework's */
  struct usb_function* functions[4];
  unsigned nfunctions;
  unsigned next_interface_id;
  struct usb_function* interface[MAX_CONFIG_INTERFACES];
};

struct usb_composite_driver {
  const char* name;
  const struct usb_device_descriptor* dev;
  struct usb_gadget_strings** strings;
  int (*bind)(struct usb_composite_dev* cdev);
  int (*unbind)(struct usb_composite_dev* cdev);
  void (*suspend)(struct usb_composite_dev* cdev);
  void (*resume)(struct usb_composite_dev* cdev);
};

struct usb_composite_dev {
  struct usb_gadget* gadget;
  struct usb_request* req; /* ep0's, with a buffer of USB_BUFSIZ bytes */
  unsigned bufsiz;
  struct usb_configuration* config;
  struct usb_device_descriptor desc;
  unsigned next_string_id;
  struct usb_composite_driver* driver;
  struct usb_configuration* configs[2];
  unsigned nconfigs;
};
#define USB_BUFSIZ 1024

int usb_add_function(struct usb_configuration* c, struct usb_function* f);
int usb_add_config(struct usb_composite_dev* cdev, struct usb_configuration* c);
int usb_interface_id(struct usb_configuration* c, struct usb_function* f);
int usb_string_id(struct usb_composite_dev* cdev);
int usb_composite_register(struct usb_composite_driver* driver);
void usb_composite_unregister(struct usb_composite_driver* driver);

#define DBG(d, fmt, ...) do { } while (0)
#define VDBG(d, fmt, ...) do { } while (0)
#define ERROR(d, fmt, ...) printk(KERN_ERR "%s %s: " fmt, "usb", (d)->gadget->name, ##__VA_ARGS__)
#define WARNING(d, fmt, ...) printk(KERN_WARNING "%s %s: " fmt, "usb", (d)->gadget->name, ##__VA_ARGS__)
#define INFO(d, fmt, ...) printk(KERN_INFO "%s %s: " fmt, "usb", (d)->gadget->name, ##__VA_ARGS__)
#endif
