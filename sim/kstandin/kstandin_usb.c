/* Kernel stand-in: the virtual USB device controller ("at91_udc") with its
 * gadget API, the composite framework on top of it, and the host side
 * (kstandin_usb.h). */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "sim/kstandin/kstandin_internal.h"
#include "sim/kstandin/kstandin_usb.h"

#include "sim/kstandin/include/linux/slab.h"
#include "sim/kstandin/include/linux/usb/composite.h"

/* Plays both ends of a USB cable: gadget drivers queue requests on four virtual endpoints, and
   host calls move packets in and out of those requests. A composite driver registers, binds its
   configurations and functions, and then receives control requests through composite_setup, which
   answers the standard ones from the descriptors. Finished requests leave the endpoint queue
   through give_back, which runs the completion as if in interrupt context. g_udc and g_cdev hold
   the state both sides share; the host calls guard it by holding the processor. Registration comes
   first, since it resets the controller. */
#define UDC_EPS 4
#define UDC_PACKET 64u

/* ep must stay the first member, because ep_of casts the public pointer straight back to this
   struct. */
struct udc_ep {
  struct usb_ep ep;
  char name[8];
  unsigned num;
  int enabled, halted, claimed, is_in;
  /* Queue in order of submission, linked through kstandin_next. Host traffic works on the head
     only. */
  struct usb_request* head;
  /* Belongs to the head request alone, so give_back clears it whenever the head leaves. */
  unsigned offset; /* IN: bytes of the head request already sent */
};

static struct {
  struct usb_gadget gadget;
  struct udc_ep ep[UDC_EPS];
  struct usb_gadget_driver* driver; /* the composite framework, when bound */
  int selfpowered;
} g_udc;

/* The one registered device. Its setup request and buffer are shared by all standard control
   transfers. */
static struct usb_composite_dev* g_cdev;

/* ---- the controller's interrupt context ---- */

static int irq_enter(void) {
  /* Returns 1 when a handler is already running, for instance when a setup callback causes a
     completion. irq_leave needs this result so that the inner pair leaves the context alone. */
  if (ks_ctx.in_irq) return 1;
  socmodel_note(SOC_EV_IRQ, "irq %u", 10u);
  ks_ctx.in_irq = 1;
  ks_ctx.irq_off++;
  return 0;
}

static void irq_leave(int nested) {
  if (nested) return;
  ks_ctx.irq_off--;
  ks_ctx.in_irq = 0;
  /* Comes after the handler state is undone, so delivery starts outside this interrupt. Sleepers
     are woken last and can then check what the handlers changed. */
  ks_irq_deliver();
  ks_cpu_wake_all();
}

static struct udc_ep* ep_of(struct usb_ep* ep) { return (struct udc_ep*)ep; }

/* The request is unlinked and its status set before the callback, so the callback may queue it
   again or free it. Callers set req->actual beforehand and must not touch req afterwards. */
static void give_back(struct udc_ep* e, struct usb_request* req, int status) {
  if (e->head == req) {
    e->head = req->kstandin_next;
    e->offset = 0;
  } else {
    for (struct usb_request* r = e->head; r; r = r->kstandin_next)
      if (r->kstandin_next == req) {
        r->kstandin_next = req->kstandin_next;
        break;
      }
  }
  req->kstandin_next = NULL;
  req->status = status;
  int nested = irq_enter();
  if (req->complete) req->complete(&e->ep, req);
  irq_leave(nested);
}

static void nuke(struct udc_ep* e, int status) {
  while (e->head) give_back(e, e->head, status);
}

/* ---- endpoint operations ---- */

static int ep_enable(struct usb_ep* ep, const struct usb_endpoint_descriptor* desc) {
  struct udc_ep* e = ep_of(ep);
  if (!desc || e->num == 0 || (desc->bEndpointAddress & 0x0F) != e->num ||
      le16_to_cpu(desc->wMaxPacketSize) > UDC_PACKET || le16_to_cpu(desc->wMaxPacketSize) == 0)
    return -EINVAL;
  if (ks_step("usb_ep_enable")) return -EBUSY;
  e->enabled = 1;
  e->halted = 0;
  e->is_in = (desc->bEndpointAddress & USB_DIR_IN) != 0;
  ep->maxpacket = le16_to_cpu(desc->wMaxPacketSize);
  socmodel_note(SOC_EV_REG, "udc %s enable", e->name);
  return 0;
}

static int ep_disable(struct usb_ep* ep) {
  struct udc_ep* e = ep_of(ep);
  if (e->num == 0 || !e->enabled) return -EINVAL;
  /* Cleared before the queue is emptied: a completion that tries to queue again then gets
     -ESHUTDOWN, and nuke comes to an end. */
  e->enabled = 0;
  nuke(e, -ESHUTDOWN);
  socmodel_note(SOC_EV_REG, "udc %s disable", e->name);
  return 0;
}

static struct usb_request* ep_alloc_request(struct usb_ep* ep, gfp_t gfp) {
  (void)ep;
  /* Zeroed, so the link, status and zero flag start out clear. */
  return kzalloc(sizeof(struct usb_request), gfp);
}

static int is_queued(struct udc_ep* e, struct usb_request* req) {
  for (struct usb_request* r = e->head; r; r = r->kstandin_next)
    if (r == req) return 1;
  return 0;
}

static void ep_free_request(struct usb_ep* ep, struct usb_request* req) {
  if (!req) return;
  /* Looks through every endpoint, not just ep, because the request may have been queued on another
     one. */
  for (int i = 0; i < UDC_EPS; i++)
    if (is_queued(&g_udc.ep[i], req)) ks_violation("usb request freed while queued on %s", ep->name);
  kfree(req);
}

static int ep_queue(struct usb_ep* ep, struct usb_request* req, gfp_t gfp) {
  (void)gfp;
  struct udc_ep* e = ep_of(ep);
  /* A completion callback is required. A missing buffer is accepted for a zero-length request,
     such as a status stage. */
  if (!req || !req->complete || (!req->buf && req->length)) return -EINVAL;
  /* This has to come before the fields are reset: clearing kstandin_next of a linked request would
     cut off those queued behind it. */
  for (int i = 0; i < UDC_EPS; i++)
    if (is_queued(&g_udc.ep[i], req)) {
      ks_violation("usb request queued twice");
      return -EINVAL;
    }
  /* Endpoint 0 has no enabled flag to test, so it depends on the driver check alone. */
  if (e->num && !e->enabled) return -ESHUTDOWN;
  if (!g_udc.driver) return -ESHUTDOWN;
  if (ks_step("usb_ep_queue")) return -EIO;
  req->status = -EINPROGRESS;
  req->actual = 0;
  req->kstandin_next = NULL;
  /* Appends at the tail, so requests complete in the order they were queued. */
  struct usb_request** p = &e->head;
  while (*p) p = &(*p)->kstandin_next;
  *p = req;
  return 0;
}

static int ep_dequeue(struct usb_ep* ep, struct usb_request* req) {
  struct udc_ep* e = ep_of(ep);
  if (!is_queued(e, req)) return -EINVAL;
  /* what the host took of it already */
  req->actual = e->head == req ? e->offset : 0;
  /* The completion runs inside this call, so the caller must be ready for its callback before the
     dequeue returns. */
  give_back(e, req, -ECONNRESET);
  return 0;
}

static int ep_set_halt(struct usb_ep* ep, int value) {
  struct udc_ep* e = ep_of(ep);
  /* The controller cannot halt an IN endpoint with data waiting for the host. */
  if (value && e->num && e->is_in && e->head) return -EAGAIN;
  e->halted = value != 0;
  socmodel_note(SOC_EV_REG, "udc %s %s", e->name, value ? "halt" : "clear halt");
  return 0;
}

static int ep_fifo_status(struct usb_ep* ep) {
  struct udc_ep* e = ep_of(ep);
  /* Gives the size of the packet the host would get next: with 100 bytes queued and 64 sent it is
     36, with nothing sent 64. OUT endpoints and empty queues give 0. */
  if (!e->is_in || !e->head) return 0;
  unsigned left = e->head->length - e->offset;
  return (int)(left < ep->maxpacket ? left : ep->maxpacket);
}

static void ep_fifo_flush(struct usb_ep* ep) { socmodel_note(SOC_EV_REG, "udc %s flush", ep->name); }

static const struct usb_ep_ops g_ep_ops = {ep_enable, ep_disable, ep_alloc_request, ep_free_request, ep_queue,
                                           ep_dequeue, ep_set_halt, ep_fifo_status, ep_fifo_flush};

static int set_selfpowered(struct usb_gadget* g, int on) {
  (void)g;
  g_udc.selfpowered = on;
  return 0;
}
static const struct usb_gadget_ops g_gadget_ops = {set_selfpowered};

/* Clears claims, halts, queues and the driver pointer in one go, so g_udc.driver has to be set
   after this call. */
static void udc_init(void) {
  memset(&g_udc, 0, sizeof g_udc);
  g_udc.gadget.ops = &g_gadget_ops;
  g_udc.gadget.name = "at91_udc";
  g_udc.gadget.speed = USB_SPEED_FULL;
  g_udc.gadget.ep0 = &g_udc.ep[0].ep;
  for (unsigned i = 0; i < UDC_EPS; i++) {
    struct udc_ep* e = &g_udc.ep[i];
    snprintf(e->name, sizeof e->name, "ep%u", i);
    e->num = i;
    e->ep.name = e->name;
    e->ep.ops = &g_ep_ops;
    e->ep.maxpacket = UDC_PACKET;
  }
}

/* Hands out the first unclaimed endpoint from 1 to 3 and writes its number into the descriptor
   while keeping the direction bit: an IN descriptor on endpoint 2 becomes 0x82. It has to run
   before the descriptor is shown to the host. NULL means all three are taken. */
struct usb_ep* usb_ep_autoconfig(struct usb_gadget* g, struct usb_endpoint_descriptor* desc) {
  (void)g;
  for (unsigned i = 1; i < UDC_EPS; i++) {
    struct udc_ep* e = &g_udc.ep[i];
    if (e->claimed) continue;
    e->claimed = 1;
    desc->bEndpointAddress = (u8)((desc->bEndpointAddress & USB_DIR_IN) | i);
    unsigned size = le16_to_cpu(desc->wMaxPacketSize);
    /* Bulk endpoints get 64 bytes whatever was asked; other types keep a size from 1 to 64 and
       otherwise get 64 too. */
    if ((desc->bmAttributes & USB_ENDPOINT_XFERTYPE_MASK) == USB_ENDPOINT_XFER_BULK || !size || size > UDC_PACKET)
      desc->wMaxPacketSize = cpu_to_le16(UDC_PACKET);
    return &e->ep;
  }
  return NULL;
}

void usb_ep_autoconfig_reset(struct usb_gadget* g) {
  (void)g;
  for (unsigned i = 1; i < UDC_EPS; i++) g_udc.ep[i].claimed = 0;
}

/* ---- composite framework ---- */

int usb_string_id(struct usb_composite_dev* cdev) {
  /* Ids run from 1 to 254. Id 0 is left out because it asks for the language list. */
  if (cdev->next_string_id >= 254) return -ENODEV;
  return (int)++cdev->next_string_id;
}

int usb_interface_id(struct usb_configuration* c, struct usb_function* f) {
  unsigned id = c->next_interface_id;
  if (id >= MAX_CONFIG_INTERFACES) return -ENODEV;
  /* The id is also the index in c->interface, by which requests find their function. A function
     with two interfaces calls this twice and appears at both indexes. */
  c->interface[id] = f;
  c->next_interface_id = id + 1;
  return (int)id;
}

int usb_add_function(struct usb_configuration* c, struct usb_function* f) {
  if (c->nfunctions == ARRAY_SIZE(c->functions)) return -ENOMEM;
  f->config = c;
  /* The function is listed and knows its configuration before bind runs, so bind can use
     f->config. A failing bind takes both back. */
  c->functions[c->nfunctions++] = f;
  int r = f->bind ? f->bind(c, f) : 0;
  if (r) {
    c->nfunctions--;
    f->config = NULL;
  }
  return r;
}

int usb_add_config(struct usb_composite_dev* cdev, struct usb_configuration* c) {
  if (!c->bConfigurationValue || !c->bind || cdev->nconfigs == ARRAY_SIZE(cdev->configs)) return -EINVAL;
  c->cdev = cdev;
  /* Counts and interface table start afresh, so the same configuration struct can be added again
     after an unregister. */
  c->nfunctions = 0;
  c->next_interface_id = 0;
  memset(c->interface, 0, sizeof c->interface);
  int r = c->bind(c);
  /* Listed only after a successful bind, so the host cannot select a configuration that failed to
     set up. */
  if (r == 0) cdev->configs[cdev->nconfigs++] = c;
  return r;
}

static void reset_config(struct usb_composite_dev* cdev) {
  struct usb_configuration* c = cdev->config;
  if (!c) return;
  /* Disables the functions while cdev->config is still set, so their callbacks can read it. With
     no configuration active nothing happens, which makes a repeated call harmless. */
  for (unsigned i = 0; i < c->nfunctions; i++)
    if (c->functions[i]->disable) c->functions[i]->disable(c->functions[i]);
  cdev->config = NULL;
}

static int set_config(struct usb_composite_dev* cdev, unsigned value) {
  /* The old configuration goes first, even when the same value is selected again. A value of 0 or
     an unknown one thus leaves the device unconfigured. */
  reset_config(cdev);
  if (value == 0) return 0;
  struct usb_configuration* c = NULL;
  for (unsigned i = 0; i < cdev->nconfigs; i++)
    if (cdev->configs[i]->bConfigurationValue == value) c = cdev->configs[i];
  if (!c) return -EINVAL;
  /* Set before the loop so that the set_alt callbacks already see the active configuration. */
  cdev->config = c;
  /* Goes by interface, not by function: one that owns interfaces 0 and 1 gets two calls, both with
     alternate setting 0. One refusal undoes the whole configuration. */
  for (unsigned i = 0; i < c->next_interface_id; i++) {
    struct usb_function* f = c->interface[i];
    int r = f && f->set_alt ? f->set_alt(f, i, 0) : 0;
    if (r < 0) {
      reset_config(cdev);
      return r;
    }
  }
  return 0;
}

static size_t put_descriptors(u8* buf, size_t room, struct usb_descriptor_header** d) {
  size_t used = 0;
  /* The list ends with a NULL pointer, and a NULL list adds nothing. Lengths come from the bLength
     byte that opens each descriptor. */
  for (; d && *d; d++) {
    size_t n = (*d)->bLength;
    if (used + n <= room) memcpy(buf + used, *d, n);
    used += n;
  }
  return used;
}

static int config_descriptor(struct usb_composite_dev* cdev, unsigned index, u8* buf, size_t room) {
  /* The index is the position in cdev->configs, not the bConfigurationValue that set_config looks
     for. */
  if (index >= cdev->nconfigs || room < USB_DT_CONFIG_SIZE) return -EINVAL;
  struct usb_configuration* c = cdev->configs[index];
  size_t used = USB_DT_CONFIG_SIZE;
  for (unsigned i = 0; i < c->nfunctions; i++) used += put_descriptors(buf + used, room - used, c->functions[i]->descriptors);
  if (used > room) return -EINVAL;
  /* The header goes in last because its total length is known only after the function descriptors;
     their place starts USB_DT_CONFIG_SIZE bytes into the buffer. */
  struct usb_config_descriptor h = {USB_DT_CONFIG_SIZE, USB_DT_CONFIG, cpu_to_le16((u16)used), (u8)c->next_interface_id,
                                    c->bConfigurationValue, c->iConfiguration,
                                    (u8)(USB_CONFIG_ATT_ONE | c->bmAttributes), c->bMaxPower};
  memcpy(buf, &h, sizeof h);
  return (int)used;
}

static const char* find_string(struct usb_gadget_strings** tables, unsigned id) {
  for (; tables && *tables; tables++)
    for (struct usb_string* s = (*tables)->strings; s && s->s; s++)
      if (s->id == id) return s->s;
  return NULL;
}

static int string_descriptor(struct usb_composite_dev* cdev, unsigned id, u8* buf, size_t room) {
  if (id == 0) {
    /* Id 0 returns the list of languages with one entry, 0x0409 (US English), low byte first. */
    u8 langs[4] = {4, USB_DT_STRING, 0x09, 0x04};
    memcpy(buf, langs, 4);
    return 4;
  }
  /* The driver's tables are tried first, then each configuration's and those of its functions. The
     first match wins, so ids should be unique across the device, as usb_string_id hands them out. */
  const char* s = find_string(cdev->driver->strings, id);
  for (unsigned k = 0; !s && k < cdev->nconfigs; k++) {
    struct usb_configuration* c = cdev->configs[k];
    s = find_string(c->strings, id);
    for (unsigned i = 0; !s && i < c->nfunctions; i++) s = find_string(c->functions[i]->strings, id);
  }
  if (!s) return -EINVAL;
  size_t n = strlen(s);
  /* The length byte must hold 2 + 2 * n; 126 characters give 254, the largest even value that
     fits. */
  if (n > 126) n = 126;
  if (2 + 2 * n > room) return -EINVAL;
  buf[0] = (u8)(2 + 2 * n);
  buf[1] = USB_DT_STRING;
  for (size_t i = 0; i < n; i++) {
    /* Characters become 16-bit units, low byte first with a zero high byte: "abc" takes 8 bytes
       with the header. This fits characters up to 0xFF, not multi-byte UTF-8. */
    buf[2 + 2 * i] = (u8)s[i];
    buf[3 + 2 * i] = 0;
  }
  return (int)(2 + 2 * n);
}

/* Does nothing, but ep_queue refuses a request without a completion callback. */
static void setup_complete(struct usb_ep* ep, struct usb_request* req) {
  (void)ep;
  (void)req;
}

/* Decides on one setup packet. Standard requests are answered here through the shared request;
   others go to the function that owns the interface or endpoint, which queues its own reply. A
   negative result makes the host see a stall. */
static int composite_setup(struct usb_gadget* g, const struct usb_ctrlrequest* ctrl) {
  (void)g;
  struct usb_composite_dev* cdev = g_cdev;
  struct usb_request* req = cdev->req;
  u16 w_value = le16_to_cpu(ctrl->wValue), w_index = le16_to_cpu(ctrl->wIndex), w_length = le16_to_cpu(ctrl->wLength);
  /* Stays in place for whatever the switch leaves by break, including class and vendor requests
     before a configuration is set. */
  int value = -EOPNOTSUPP;
  req->complete = setup_complete;
  req->zero = 0;
  req->length = 0;
  if ((ctrl->bRequestType & USB_TYPE_MASK) == USB_TYPE_STANDARD) {
    switch (ctrl->bRequest) {
      case USB_REQ_GET_DESCRIPTOR:
        if (ctrl->bRequestType != USB_DIR_IN) break;
        switch (w_value >> 8) {
          case USB_DT_DEVICE:
            memcpy(req->buf, &cdev->desc, sizeof cdev->desc);
            /* The reply is cut to what the host asked for: with wLength 8 it gets the first 8
               bytes of the device descriptor. */
            value = min((int)w_length, (int)sizeof cdev->desc);
            break;
          case USB_DT_CONFIG: {
            int n = config_descriptor(cdev, w_value & 0xFF, req->buf, cdev->bufsiz);
            value = n < 0 ? n : min((int)w_length, n);
            break;
          }
          case USB_DT_STRING: {
            int n = string_descriptor(cdev, w_value & 0xFF, req->buf, cdev->bufsiz);
            value = n < 0 ? n : min((int)w_length, n);
            break;
          }
          default: break;
        }
        break;
      case USB_REQ_SET_CONFIGURATION:
        if (ctrl->bRequestType != 0) break;
        /* Success gives 0, which queues an empty request below as the status stage. */
        value = set_config(cdev, w_value & 0xFF);
        break;
      case USB_REQ_GET_CONFIGURATION:
        if (ctrl->bRequestType != USB_DIR_IN) break;
        *(u8*)req->buf = cdev->config ? cdev->config->bConfigurationValue : 0;
        value = min((int)w_length, 1);
        break;
      case USB_REQ_SET_INTERFACE: {
        if (ctrl->bRequestType != USB_RECIP_INTERFACE || !cdev->config || w_index >= MAX_CONFIG_INTERFACES) break;
        /* Ids not handed out hold NULL here, which ends in a stall. */
        struct usb_function* f = cdev->config->interface[w_index];
        if (!f || !f->set_alt) break;
        value = f->set_alt(f, w_index, w_value);
        break;
      }
      default: break;
    }
  } else if (cdev->config) {
    struct usb_function* f = NULL;
    struct usb_configuration* c = cdev->config;
    switch (ctrl->bRequestType & USB_RECIP_MASK) {
      case USB_RECIP_INTERFACE:
        /* The low byte of wIndex names the interface; the high byte is left for the function to
           read. */
        if ((w_index & 0xFF) < MAX_CONFIG_INTERFACES) f = c->interface[w_index & 0xFF];
        break;
      case USB_RECIP_ENDPOINT:
        /* The function whose descriptors name that endpoint. */
        for (unsigned i = 0; i < c->nfunctions && !f; i++)
          for (struct usb_descriptor_header** d = c->functions[i]->descriptors; d && *d; d++)
            if ((*d)->bDescriptorType == USB_DT_ENDPOINT &&
                ((struct usb_endpoint_descriptor*)*d)->bEndpointAddress == (w_index & 0xFF))
              f = c->functions[i];
        break;
      default: break;
    }
    /* The result goes back untouched, and the shared request is not queued on this path. */
    return f && f->setup ? f->setup(f, ctrl) : -EOPNOTSUPP;
  }
  if (value >= 0) {
    req->length = (unsigned)value;
    /* Marks a reply shorter than requested, so the host side can tell when a full last packet
       needs a zero-length one after it. */
    req->zero = value < w_length;
    value = usb_ep_queue(g_udc.gadget.ep0, req, GFP_ATOMIC);
    if (value < 0) req->status = 0;
  }
  return value;
}

static void composite_disconnect(struct usb_gadget* g) {
  (void)g;
  /* Leaves the configurations registered; the host can select one again after reconnecting. */
  if (g_cdev) reset_config(g_cdev);
}

/* The controller reaches the framework through setup and disconnect. Binding needs no entry, since
   usb_composite_register does it directly. */
static struct usb_gadget_driver g_composite_driver = {
    "composite", USB_SPEED_FULL, NULL, NULL, composite_setup, composite_disconnect, NULL, NULL};

int usb_composite_register(struct usb_composite_driver* driver) {
  kstandin_might_sleep("usb_composite_register");
  if (!driver || !driver->dev || !driver->bind) return -EINVAL;
  /* One driver at a time: a second registration gets -EBUSY and leaves the first untouched. */
  if (g_udc.driver) return -EBUSY;
  if (ks_step("usb_composite_register")) return -ENOMEM;
  udc_init();
  struct usb_composite_dev* cdev = calloc(1, sizeof *cdev);
  struct usb_request* req = calloc(1, sizeof *req);
  void* buf = calloc(1, USB_BUFSIZ);
  if (!cdev || !req || !buf) abort();
  req->buf = buf;
  req->complete = setup_complete;
  cdev->req = req;
  cdev->bufsiz = USB_BUFSIZ;
  cdev->gadget = &g_udc.gadget;
  cdev->driver = driver;
  /* Both pointers are set before bind, so that bind can already use the controller; a failing bind
     clears them again. */
  g_cdev = cdev;
  g_udc.driver = &g_composite_driver;
  int r = driver->bind(cdev);
  if (r) {
    g_udc.driver = NULL;
    g_cdev = NULL;
    free(buf);
    free(req);
    free(cdev);
    return r;
  }
  /* Copied after bind, so that string ids and other fields bind writes into driver->dev reach the
     host. */
  cdev->desc = *driver->dev;
  cdev->desc.bMaxPacketSize0 = (u8)g_udc.gadget.ep0->maxpacket;
  ks_ledger_add("gadget", (uintptr_t)driver, 0, driver->name);
  return 0;
}

/* Takes things down from the outside in: the host goes away and functions are disabled, then
   functions are unbound, last added first, then each configuration, then the driver. The device
   struct has to live until the last unbind returns. */
void usb_composite_unregister(struct usb_composite_driver* driver) {
  if (!g_cdev || g_cdev->driver != driver) {
    ks_violation("usb_composite_unregister of a driver not registered");
    return;
  }
  kstandin_usb_disconnect();
  struct usb_composite_dev* cdev = g_cdev;
  for (unsigned k = 0; k < cdev->nconfigs; k++) {
    struct usb_configuration* c = cdev->configs[k];
    for (unsigned i = c->nfunctions; i-- > 0;)
      if (c->functions[i]->unbind) c->functions[i]->unbind(c, c->functions[i]);
    if (c->unbind) c->unbind(c);
  }
  if (driver->unbind) driver->unbind(cdev);
  /* The shared request may still be queued, so endpoint 0 is emptied before its memory is freed. */
  nuke(&g_udc.ep[0], -ESHUTDOWN);
  g_udc.driver = NULL;
  g_cdev = NULL;
  free(cdev->req->buf);
  free(cdev->req);
  free(cdev);
  ks_ledger_remove("gadget", (uintptr_t)driver);
}

/* ---- host side ---- */

static struct udc_ep* host_ep(unsigned address, int in) {
  unsigned n = address & 0x0F;
  /* Bit 7 of the address must agree with the wanted direction, and the enabled endpoint must have
     been set up for it too. Endpoint 0 is excluded, as control transfers have their own path. */
  if (n == 0 || n >= UDC_EPS || ((address & 0x80) != 0) != (in != 0)) return NULL;
  struct udc_ep* e = &g_udc.ep[n];
  return e->enabled && e->is_in == (in != 0) ? e : NULL;
}

int kstandin_usb_bound(void) {
  ks_cpu_enter();
  int r = g_udc.driver != NULL;
  ks_cpu_leave();
  return r;
}

/* Runs a whole control transfer and returns the bytes moved, -ENODEV with no driver, -EPIPE for a
   stall, or -EAGAIN when data is expected but no request is queued yet. */
int kstandin_usb_control(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length, void* data,
                         int* zlp) {
  ks_cpu_enter();
  int r;
  if (zlp) *zlp = 0;
  struct udc_ep* ep0 = &g_udc.ep[0];
  if (!g_udc.driver) {
    ks_cpu_leave();
    return -ENODEV;
  }
  /* A new setup packet ends whatever control transfer was pending. */
  nuke(ep0, -ECONNRESET);
  /* A stall on endpoint 0 lasts until the next setup packet at most, unlike a halt on the other
     endpoints. */
  ep0->halted = 0;
  socmodel_note(SOC_EV_REG, "udc setup %02x %02x %04x %04x %04x", type, request, value, index, length);
  if (type == (USB_RECIP_ENDPOINT | USB_TYPE_STANDARD) && request == USB_REQ_CLEAR_FEATURE && value == USB_ENDPOINT_HALT) {
    /* The controller answers this one itself. */
    struct udc_ep* e = host_ep(index, (index & 0x80) != 0);
    /* The driver gets no callback for this. The direction passed to host_ep comes from the address
       itself, so just the endpoint has to match. */
    if (e) ep_set_halt(&e->ep, 0);
    ks_cpu_leave();
    return e ? 0 : -EPIPE;
  }
  struct usb_ctrlrequest ctrl = {type, request, cpu_to_le16(value), cpu_to_le16(index), cpu_to_le16(length)};
  int nested = irq_enter();
  r = g_udc.driver->setup(&g_udc.gadget, &ctrl);
  irq_leave(nested);
  /* The driver can refuse by a negative result or by halting endpoint 0; both look the same to the
     host, and whatever it had queued is given back. */
  if (r < 0 || ep0->halted) {
    ep0->halted = 0;
    nuke(ep0, -ECONNRESET);
    socmodel_note(SOC_EV_REG, "udc ep0 stall");
    ks_cpu_leave();
    return -EPIPE;
  }
  struct usb_request* req = ep0->head;
  if (!req) {
    ks_cpu_leave();
    return length ? -EAGAIN : 0;
  }
  unsigned n = 0;
  if (length && (type & USB_DIR_IN)) {
    n = req->length < length ? req->length : length;
    memcpy(data, req->buf, n);
    /* Tells the caller a zero-length packet ends the data. If 255 bytes are asked for and 128 come
       with zero set, it is 1; for an 18-byte reply it is 0, because the short packet already ends
       it. */
    if (zlp) *zlp = req->zero && n < length && n % UDC_PACKET == 0;
  } else if (length) {
    n = req->length < length ? req->length : length;
    /* Host data lands in the request's buffer before the completion runs, so that is where the
       driver picks it up. */
    memcpy(req->buf, data, n);
  }
  req->actual = n;
  give_back(ep0, req, 0); /* after the status stage */
  ks_cpu_leave();
  return (int)n;
}

/* One OUT packet into the head request: 1 taken, -EAGAIN NAK, -EPIPE STALL. */
static int out_packet(struct udc_ep* e, const uint8_t* p, size_t n) {
  if (e->halted) return -EPIPE;
  struct usb_request* req = e->head;
  if (!req) return -EAGAIN;
  size_t room = req->length - req->actual;
  if (n > room) {
    ks_violation("usb OUT packet of %zu bytes overflows a request with %zu bytes left", n, room);
    n = room;
  }
  if (n) memcpy((uint8_t*)req->buf + req->actual, p, n);
  req->actual += (unsigned)n;
  /* A short packet or a full buffer ends the request. Packets of 64, 64 and 10 bytes complete a
     512-byte request with actual 138, whereas after 64 and 64 it stays queued until more data or a
     zero-length packet comes. */
  if (n < e->ep.maxpacket || req->actual == req->length) give_back(e, req, 0);
  return 1;
}

/* Sends packets with exactly the given sizes, taken one after another from data, and stops at the
   first that is not accepted. An error is returned only if no bytes went through; otherwise the
   count tells the caller where to resume. */
long kstandin_usb_out_packets(unsigned ep, const void* data, const size_t* sizes, size_t count) {
  ks_cpu_enter();
  struct udc_ep* e = host_ep(ep, 0);
  long taken = 0;
  int r = e ? 0 : -EPIPE;
  const uint8_t* p = data;
  for (size_t i = 0; e && i < count; i++) {
    if (sizes[i] > e->ep.maxpacket) {
      ks_violation("usb host packet larger than the endpoint's");
      break;
    }
    socmodel_note(SOC_EV_REG, "udc %s out %zu", e->name, sizes[i]);
    /* The completion may run in here, and a request it queues can take the next packet of the same
       call. */
    r = out_packet(e, p, sizes[i]);
    if (r < 0) break;
    p += sizes[i];
    taken += (long)sizes[i];
  }
  ks_cpu_leave();
  return r < 0 && taken == 0 ? r : taken;
}

/* Splits data into 64-byte packets: 130 bytes go as 64, 64 and 2. A multiple of 64 gets no
   zero-length packet at the end; a caller that wants one makes a further call with n 0. */
long kstandin_usb_bulk_out(unsigned ep, const void* data, size_t n) {
  size_t sizes[64];
  size_t count = 0, left = n;
  const uint8_t* p = data;
  long total = 0;
  if (n == 0) {
    sizes[0] = 0;
    return kstandin_usb_out_packets(ep, data, sizes, 1);
  }
  while (left) {
    count = 0;
    size_t chunk = 0;
    /* A batch is at most 64 packets or 4096 bytes. If this call is the thread's outermost hold,
       the processor is free between batches and the device's threads can queue more requests. */
    while (left - chunk && count < 64) {
      size_t s = left - chunk < UDC_PACKET ? left - chunk : UDC_PACKET;
      sizes[count++] = s;
      chunk += s;
    }
    long r = kstandin_usb_out_packets(ep, p, sizes, count);
    if (r < 0) return total ? total : r;
    total += r;
    /* Fewer bytes than offered means the device stopped taking data, so the rest is left to the
       caller. */
    if ((size_t)r < chunk) return total;
    p += chunk;
    left -= chunk;
  }
  return total;
}

/* Reads until a short packet, a zero-length packet, an empty queue or max bytes, as a host
   transfer would. A stall gives -EPIPE and an empty queue at the start -EAGAIN. */
long kstandin_usb_bulk_in(unsigned ep, void* buf, size_t max) {
  ks_cpu_enter();
  struct udc_ep* e = host_ep(ep, 1);
  long got = 0;
  long r = 0;
  if (!e || e->halted) r = -EPIPE;
  else if (!e->head) r = -EAGAIN;
  while (!r && got < (long)max) {
    struct usb_request* req = e->head;
    /* Checked again on each round, because a completion run by give_back may have halted the
       endpoint or left the queue empty. */
    if (!req || e->halted) break;
    unsigned left = req->length - e->offset;
    unsigned n = left < e->ep.maxpacket ? left : e->ep.maxpacket;
    /* The caller's buffer may end inside a packet. The offset advances by what was copied, so the
       next call goes on from there. */
    if ((size_t)got + n > max) n = (unsigned)(max - (size_t)got);
    memcpy((uint8_t*)buf + got, (uint8_t*)req->buf + e->offset, n);
    e->offset += n;
    got += n;
    socmodel_note(SOC_EV_REG, "udc %s in %u", e->name, n);
    int short_packet = n < e->ep.maxpacket;
    if (e->offset == req->length) {
      /* A full last packet is followed by a zero-length one when asked. */
      int zero_follows = !short_packet && req->zero && req->length > 0;
      req->actual = req->length;
      /* The values needed from req were worked out beforehand, as the completion may reuse or free
         it. */
      give_back(e, req, 0);
      if (zero_follows) socmodel_note(SOC_EV_REG, "udc %s in 0", e->name);
      /* A request of 128 bytes without zero does not end the transfer: its last packet is full, so
         the next request continues it. With zero set the transfer ends here. */
      if (short_packet || zero_follows) break;
    } else if (short_packet) {
      break;
    }
  }
  ks_cpu_leave();
  return r ? r : got;
}

int kstandin_usb_halted(unsigned ep) {
  ks_cpu_enter();
  unsigned n = ep & 0x0F;
  /* Goes by number alone and ignores the direction bit, so 0x81 and 0x01 ask about the same
     endpoint. */
  int r = n < UDC_EPS && g_udc.ep[n].halted;
  ks_cpu_leave();
  return r;
}

int kstandin_usb_enabled(unsigned ep) {
  ks_cpu_enter();
  unsigned n = ep & 0x0F;
  /* Endpoint 0 reports 0 here, since ep_enable refuses it. */
  int r = n < UDC_EPS && g_udc.ep[n].enabled;
  ks_cpu_leave();
  return r;
}

unsigned kstandin_usb_queued(unsigned ep) {
  ks_cpu_enter();
  unsigned n = ep & 0x0F, count = 0;
  /* An unknown endpoint number counts as an empty queue. A partly moved request still counts as
     one. */
  if (n < UDC_EPS)
    for (struct usb_request* r = g_udc.ep[n].head; r; r = r->kstandin_next) count++;
  ks_cpu_leave();
  return count;
}

static void stop_activity(const char* what) {
  socmodel_note(SOC_EV_REG, "udc %s", what);
  /* Requests are given back with -ESHUTDOWN before the driver hears of the disconnect, so
     completions run while the configuration is still active. */
  for (unsigned i = 0; i < UDC_EPS; i++) nuke(&g_udc.ep[i], -ESHUTDOWN);
  if (g_udc.driver) {
    int nested = irq_enter();
    /* Reaches reset_config, which disables the functions. It runs in interrupt context, so their
       disable callbacks must not sleep. */
    g_udc.driver->disconnect(&g_udc.gadget);
    irq_leave(nested);
  }
}

void kstandin_usb_disconnect(void) {
  ks_cpu_enter();
  stop_activity("disconnect");
  ks_cpu_leave();
}

/* Has the same effect as a disconnect and differs only in the noted text. The driver stays bound,
   and the host has to select a configuration again. */
void kstandin_usb_bus_reset(void) {
  ks_cpu_enter();
  stop_activity("bus reset");
  ks_cpu_leave();
}

int kstandin_usb_selfpowered(void) {
  ks_cpu_enter();
  int r = g_udc.selfpowered;
  ks_cpu_leave();
  return r;
}
