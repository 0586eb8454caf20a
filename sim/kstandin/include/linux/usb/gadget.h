/* Kernel stand-in: the USB gadget API of the device controller driver. The
 * controller here is the stand-in's virtual "at91_udc" (full speed; ep0 and
 * ep1-ep3 with 64-byte packets). Completions and setup calls run in the
 * controller's interrupt context. The host side is in kstandin_usb.h. */
#ifndef KSTANDIN_LINUX_USB_GADGET_H
#define KSTANDIN_LINUX_USB_GADGET_H
#include "../types.h"
#include "../errno.h"
#include "ch9.h"

#define EDOM 33
#define EPIPE 32
#define EOPNOTSUPP 95
#define ECONNRESET 104
#define ESHUTDOWN 108
#define ECANCELED 125
#ifndef EINPROGRESS
#define EINPROGRESS 115
#endif

struct usb_ep;
struct usb_request {
  void* buf;
  unsigned length;
  dma_addr_t dma;
  unsigned no_interrupt : 1;
  unsigned zero : 1;          /* IN: end a transfer that fills its last packet with a zero-length packet */
  unsigned short_not_ok : 1;
  void (*complete)(struct usb_ep* ep, struct usb_request* req);
  void* context;
  int status;                 /* 0, -ESHUTDOWN (endpoint disabled), -ECONNRESET (dequeued) */
  unsigned actual;
  struct usb_request* kstandin_next; /* the endpoint's queue */
};

struct usb_ep_ops {
  int (*enable)(struct usb_ep* ep, const struct usb_endpoint_descriptor* desc);
  int (*disable)(struct usb_ep* ep);
  struct usb_request* (*alloc_request)(struct usb_ep* ep, gfp_t gfp_flags);
  void (*free_request)(struct usb_ep* ep, struct usb_request* req);
  int (*queue)(struct usb_ep* ep, struct usb_request* req, gfp_t gfp_flags);
  int (*dequeue)(struct usb_ep* ep, struct usb_request* req);
  int (*set_halt)(struct usb_ep* ep, int value);
  int (*fifo_status)(struct usb_ep* ep);
  void (*fifo_flush)(struct usb_ep* ep);
};

struct usb_ep {
  void* driver_data;
  const char* name;
  const struct usb_ep_ops* ops;
  unsigned maxpacket : 16;
};

static inline int usb_ep_enable(struct usb_ep* ep, const struct usb_endpoint_descriptor* desc) {
  return ep->ops->enable(ep, desc);
}
static inline int usb_ep_disable(struct usb_ep* ep) { return ep->ops->disable(ep); }
static inline struct usb_request* usb_ep_alloc_request(struct usb_ep* ep, gfp_t gfp_flags) {
  return ep->ops->alloc_request(ep, gfp_flags);
}
static inline void usb_ep_free_request(struct usb_ep* ep, struct usb_request* req) { ep->ops->free_request(ep, req); }
static inline int usb_ep_queue(struct usb_ep* ep, struct usb_request* req, gfp_t gfp_flags) {
  return ep->ops->queue(ep, req, gfp_flags);
}
static inline int usb_ep_dequeue(struct usb_ep* ep, struct usb_request* req) { return ep->ops->dequeue(ep, req); }
static inline int usb_ep_set_halt(struct usb_ep* ep) { return ep->ops->set_halt(ep, 1); }
static inline int usb_ep_clear_halt(struct usb_ep* ep) { return ep->ops->set_halt(ep, 0); }
/* Bytes in the endpoint's FIFO, or -EOPNOTSUPP. */
static inline int usb_ep_fifo_status(struct usb_ep* ep) {
  return ep->ops->fifo_status ? ep->ops->fifo_status(ep) : -EOPNOTSUPP;
}
static inline void usb_ep_fifo_flush(struct usb_ep* ep) {
  if (ep->ops->fifo_flush) ep->ops->fifo_flush(ep);
}

struct usb_gadget;
struct usb_gadget_ops {
  int (*set_selfpowered)(struct usb_gadget* g, int is_selfpowered);
};

struct usb_gadget {
  const struct usb_gadget_ops* ops;
  struct usb_ep* ep0;
  enum usb_device_speed speed;
  unsigned is_dualspeed : 1;
  const char* name;
  void* driver_data;
};

static inline void set_gadget_data(struct usb_gadget* g, void* data) { g->driver_data = data; }
static inline void* get_gadget_data(struct usb_gadget* g) { return g->driver_data; }
static inline int gadget_is_dualspeed(struct usb_gadget* g) { return g->is_dualspeed; }
static inline int usb_gadget_set_selfpowered(struct usb_gadget* g) {
  return g->ops->set_selfpowered ? g->ops->set_selfpowered(g, 1) : -EOPNOTSUPP;
}

struct usb_gadget_driver {
  const char* function;
  enum usb_device_speed speed;
  int (*bind)(struct usb_gadget* g);
  void (*unbind)(struct usb_gadget* g);
  int (*setup)(struct usb_gadget* g, const struct usb_ctrlrequest* ctrl);
  void (*disconnect)(struct usb_gadget* g);
  void (*suspend)(struct usb_gadget* g);
  void (*resume)(struct usb_gadget* g);
};

struct usb_string {
  u8 id;
  const char* s;
};
struct usb_gadget_strings {
  u16 language;
  struct usb_string* strings;
};

/* Picks a free controller endpoint for a descriptor and sets its address
 * and packet size in it; NULL when none fits. */
struct usb_ep* usb_ep_autoconfig(struct usb_gadget* g, struct usb_endpoint_descriptor* desc);
void usb_ep_autoconfig_reset(struct usb_gadget* g);

#endif
