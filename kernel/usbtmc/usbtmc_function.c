/* The USBTMC gadget function: descriptors and strings, bind, set_alt and
 * disable, the bulk-OUT completion that parses host messages into the
 * receive queue, the bulk-IN answers, and the class control requests. */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/delay.h>
#include <linux/irqflags.h>
#include <linux/workqueue.h>
#include <linux/usb/ch9.h>
#include <linux/usb/gadget.h>
#include <linux/usb/composite.h>

#include "usbtmc.h"

/* USBTMC class requests and status values. */
#define INITIATE_ABORT_BULK_OUT 1
#define CHECK_ABORT_BULK_OUT_STATUS 2
#define INITIATE_ABORT_BULK_IN 3
#define CHECK_ABORT_BULK_IN_STATUS 4
#define INITIATE_CLEAR 5
#define CHECK_CLEAR_STATUS 6
#define GET_CAPABILITIES 7
#define STATUS_SUCCESS 0x01
#define STATUS_PENDING 0x02
#define STATUS_FAILED 0x80
#define STATUS_TRANSFER_NOT_IN_PROGRESS 0x81

/* One request per receive slot. A slot holds its request until the reader has used it up, so a
   slow reader leaves the endpoint without requests and the host has to wait. */
#define BULK_OUT_REQUESTS USBTMC_RX_SLOTS
#define STRING_TEXT 128

static char* manufacturer_name = "Tolvane AG";
module_param(manufacturer_name, charp, 0);
MODULE_PARM_DESC(manufacturer_name, "name of device manufacturer");
static char* product_name = "USBTMC class device";
module_param(product_name, charp, 0);
MODULE_PARM_DESC(procudt_name, "product descritpion/name");
static char* serial_number = "000-000000000-0000";
module_param(serial_number, charp, 0);
MODULE_PARM_DESC(serial_number, "unique device serial number");

/* The string table points at these copies, which hold at most 127 characters each; longer
   parameters are cut. */
static char manufacturer_text[STRING_TEXT];
static char product_text[STRING_TEXT];
static char serial_text[STRING_TEXT];

/* The ids stay 0 until tmc_bind assigns them; the entry with a NULL string ends the table. */
static struct usb_string strings_dev[] = {{0, manufacturer_text}, {0, product_text}, {0, serial_text}, {0, NULL}};
static struct usb_gadget_strings stringtab_dev = {0x0409, strings_dev};
static struct usb_gadget_strings* dev_strings[] = {&stringtab_dev, NULL};

static struct usb_device_descriptor device_desc = {
    .bLength = USB_DT_DEVICE_SIZE,
    .bDescriptorType = USB_DT_DEVICE,
    .bcdUSB = cpu_to_le16(0x0200),
    .bDeviceClass = 0,
    .bDeviceSubClass = 0,
    .bDeviceProtocol = 0,
    .bMaxPacketSize0 = 64,
    .idVendor = cpu_to_le16(0x03EB),
    .idProduct = cpu_to_le16(0xAFFF),
    .bNumConfigurations = 1,
};

static struct usb_interface_descriptor intf_desc = {
    .bLength = USB_DT_INTERFACE_SIZE,
    .bDescriptorType = USB_DT_INTERFACE,
    .bAlternateSetting = 0,
    .bNumEndpoints = 3,
    .bInterfaceClass = USB_CLASS_APP_SPEC,
    .bInterfaceSubClass = 3, /* USBTMC */
    .bInterfaceProtocol = 1, /* USB488 */
};

/* The packet size is left out because usb_ep_autoconfig fills it in for bulk endpoints. The
   control requests compare wIndex with the fixed addresses 0x81 and 0x02, so the endpoint numbers
   here and there must agree. */
static struct usb_endpoint_descriptor bulk_in_desc = {
    .bLength = USB_DT_ENDPOINT_SIZE,
    .bDescriptorType = USB_DT_ENDPOINT,
    .bEndpointAddress = USB_DIR_IN | 1,
    .bmAttributes = USB_ENDPOINT_XFER_BULK,
};

static struct usb_endpoint_descriptor bulk_out_desc = {
    .bLength = USB_DT_ENDPOINT_SIZE,
    .bDescriptorType = USB_DT_ENDPOINT,
    .bEndpointAddress = USB_DIR_OUT | 2,
    .bmAttributes = USB_ENDPOINT_XFER_BULK,
};

static struct usb_endpoint_descriptor intr_in_desc = {
    .bLength = USB_DT_ENDPOINT_SIZE,
    .bDescriptorType = USB_DT_ENDPOINT,
    .bEndpointAddress = USB_DIR_IN | 3,
    .bmAttributes = USB_ENDPOINT_XFER_INT,
    .wMaxPacketSize = cpu_to_le16(64),
    .bInterval = 5,
};

static struct usb_descriptor_header* fs_function[] = {
    (struct usb_descriptor_header*)&intf_desc, (struct usb_descriptor_header*)&bulk_in_desc,
    (struct usb_descriptor_header*)&bulk_out_desc, (struct usb_descriptor_header*)&intr_in_desc, NULL};

/* What ep0's completion does after a request's status stage. */
enum ep0_action { EP0_NONE, EP0_ABORT_OUT, EP0_ABORT_IN, EP0_CLEAR };

/* State of the single function instance. Completions change it in interrupt context and the clear
   work in process context, so the latter switches interrupts off around its updates. */
struct f_usbtmc {
  struct usb_function function;
  struct usb_ep* in;
  struct usb_ep* out;
  struct usb_ep* intr;
  int in_enabled, out_enabled, intr_enabled;
  struct usb_request* in_req;
  struct usb_request* out_req[BULK_OUT_REQUESTS]; /* NULL once freed */
  int out_in_progress; /* a header was accepted, its payload still arrives */
  int in_in_progress;
  enum ep0_action ep0_action;
  /* Clears asked for, and the last one whose sequence (and owner) has
   * finished: each INITIATE_CLEAR stays pending until its own sequence is
   * done, however close the next one follows. */
  unsigned clears_asked, clear_serving, clears_done;
  struct workqueue_struct* wq;
  struct work_struct clear_work;
  u8 out_header[USBTMC_HEADER_SIZE];
  u8 in_header[USBTMC_HEADER_SIZE];
};

static struct f_usbtmc usbtmc_func;
static struct usb_composite_dev* usbtmc_cdev;

/* Assembled from bytes, so neither the alignment of the header nor the byte order of the CPU
   matters. */
static u32 get_le32(const u8* p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }
static void put_le32(u8* p, u32 v) {
  p[0] = (u8)v;
  p[1] = (u8)(v >> 8);
  p[2] = (u8)(v >> 16);
  p[3] = (u8)(v >> 24);
}

/* ---- bulk IN ---- */

static void bulk_in_complete(struct usb_ep* ep, struct usb_request* req) {
  (void)ep;
  /* Runs for a taken, failed or withdrawn answer alike. Both withdraw_in and clear_work_fn rely on
     it to mark the IN request as free again. */
  usbtmc_data.in_queued = 0;
  usbtmc_data.in_requested = 0;
  usbtmc_func.in_in_progress = 0;
  if (req->status) {
    printk(KERN_CRIT "bulk_in_complete() error: req->status %d\n", req->status);
    if (req->status == -ESHUTDOWN) printk(KERN_CRIT "bulk_in_complete() error: req->status -ESHUTDOWN, bulk in shut down\n");
  }
  wake_up_interruptible(&usbtmc_data.wq_write);
}

int usbtmc_send_bulk_data(int kind) {
  struct usbtmc_data_buffers* d = &usbtmc_data;
  struct f_usbtmc* f = &usbtmc_func;
  struct usb_request* req = f->in_req;
  u8* hdr = f->in_header;
  u32 size;
  int r;
  if (!req || !f->in_enabled) return -1;
  /* Answer bytes go out only when there are some, the host has asked for them and the request is
     free. The other kinds need only the free request. */
  if (kind == 0 && (!d->in_fill || !d->in_requested || d->in_queued)) return -1;
  if (d->in_queued) return -1;
  /* Set before queueing, so that a completion that follows at once finds the flag to clear. */
  d->in_queued = 1;
  if (kind == 1) {
    size = 0;
  } else if (kind == 2) {
    /* The value has four bytes, whatever the host asked for. */
    size = min(d->in_asked, (u32)sizeof d->sync_data);
    memcpy((u8*)req->buf + USBTMC_HEADER_SIZE, d->sync_data, size);
  } else {
    /* The end-of-message bit is set only when this transfer empties the buffer and the writer
       announced no more. With 100 bytes waiting and 60 asked for, 60 go out without the bit and 40
       stay; the next request for 60 sends those 40 with it. */
    size = min((u32)d->in_fill, d->in_asked);
    hdr[8] = (size == d->in_fill && !d->more) ? 1 : 0;
    memcpy((u8*)req->buf + USBTMC_HEADER_SIZE, d->in_buf, size);
    d->nbytes_txd += size;
    /* The rest moves to the front, since the next transfer reads from the start of in_buf. The
       ranges may overlap, hence memmove. */
    memmove(d->in_buf, d->in_buf + size, d->in_fill - size);
    d->in_fill -= size;
  }
  /* TransferSize counts the payload alone, while the request length includes the 12 header bytes. */
  put_le32(hdr + 4, size);
  memcpy(req->buf, hdr, USBTMC_HEADER_SIZE);
  req->length = USBTMC_HEADER_SIZE + size;
  r = usb_ep_queue(f->in, req, GFP_ATOMIC);
  if (r) {
    printk(KERN_CRIT "usbtmc_send_bulk_data() error: usb_ep_queue() retval %d\n", r);
    d->in_queued = 0;
  }
  wake_up_interruptible(&d->wq_write);
  return 0;
}

/* Takes back the IN transfer the host has not started to read: its answer
 * bytes go back to the front of the IN buffer (when the writer has not
 * filled the room meanwhile), so nothing of the answer is lost. */
static void withdraw_in(struct f_usbtmc* f) {
  struct usbtmc_data_buffers* d = &usbtmc_data;
  struct usb_request* req = f->in_req;
  /* The header still holds the payload size of the queued transfer, put there by
     usbtmc_send_bulk_data. */
  u32 size = get_le32(f->in_header + 4);
  if (usb_ep_dequeue(f->in, req)) return; /* completed meanwhile */
  /* Nothing is put back when part of it was already sent, when it was the vendor-specific value,
     or when the buffer lacks the room. Otherwise 60 withdrawn bytes in front of 40 waiting ones
     make 100 again, in their old order. */
  if (req->actual || f->in_header[0] != DEV_DEP_MSG_IN || size > USBTMC_IN_BUFFER_SIZE - d->in_fill) return;
  memmove(d->in_buf + size, d->in_buf, d->in_fill);
  memcpy(d->in_buf, (u8*)req->buf + USBTMC_HEADER_SIZE, size);
  d->in_fill += size;
  d->nbytes_txd -= size;
}

/* Prepares the answer to a request for data (MsgID 2 or 127). -1 when the
 * request is refused with a halted bulk-IN endpoint. */
static int request_in(struct f_usbtmc* f, const u8* h, u8 msg_id) {
  struct usbtmc_data_buffers* d = &usbtmc_data;
  /* A repeated request with the same tag is not treated as a conflict. */
  if (d->in_requested && h[1] != f->in_header[1]) {
    /* A new request before the last answer was taken halts the bulk-IN
     * endpoint, so the host learns at once instead of timing out. The
     * controller halts only an endpoint with nothing queued. */
    if (d->in_queued) withdraw_in(f);
    if (usb_ep_set_halt(f->in) == 0) {
      /* the host's abort names its own tag */
      d->in_requested = 0;
      /* The INITIATE_ABORT_BULK_IN that follows is accepted only if a transfer is marked as
         running under the tag it names. */
      f->in_in_progress = 1;
      f->in_header[1] = h[1];
      f->in_header[2] = (u8)~h[1];
      return -1;
    }
    /* No halt: this request is answered instead. */
    if (d->in_queued) return -1;
    d->in_requested = 0;
  }
  d->in_requested = 1;
  f->in_in_progress = 1;
  d->nbytes_txd = 0;
  if (d->in_queued) return 0; /* the answer under way keeps its header */
  /* The request buffer has room for the header and 2048 payload bytes, so a host asking for
     1000000 gets at most 2048 per request. */
  d->in_asked = min(get_le32(h + 4), (u32)USBTMC_IN_BUFFER_SIZE);
  f->in_req->complete = bulk_in_complete;
  /* Asks for a closing zero-length packet when the transfer fills its last packet. With 64-byte
     packets, 52 payload bytes plus the header are exactly 64, and the host could not see the end
     otherwise. */
  f->in_req->zero = 1;
  memset(f->in_header, 0, sizeof f->in_header);
  f->in_header[0] = msg_id;
  /* The host matches an answer to its request by the tag and its complement. */
  f->in_header[1] = h[1];
  f->in_header[2] = (u8)~h[1];
  /* Only a preliminary size; usbtmc_send_bulk_data writes the real one. */
  put_le32(f->in_header + 4, d->in_asked);
  return 0;
}

/* ---- bulk OUT ---- */

static void free_out_request(struct f_usbtmc* f, struct usb_request* req) {
  unsigned i;
  /* Clearing the table entry keeps free_requests from freeing the same request a second time. */
  for (i = 0; i < BULK_OUT_REQUESTS; i++)
    if (f->out_req[i] == req) f->out_req[i] = NULL;
  kfree(req->buf);
  usb_ep_free_request(f->out, req);
}

static void requeue(struct usb_ep* ep, struct usb_request* req) {
  /* Called from completions and with interrupts off, so the allocation must not sleep. After a
     failure the request stays in out_req, where free_requests finds it. */
  int r = usb_ep_queue(ep, req, GFP_ATOMIC);
  if (r) printk(KERN_ERR "%s %s: %s queue req --> %d\n", "usbtmc", "usbtmc", ep->name, r);
}

/* The caller must make sure the queue is not empty. The slot is cleared and the head moved on
   before the request goes back, because the controller may fill its buffer again from then on. */
void usbtmc_rx_release_head(void) {
  struct usbtmc_data_buffers* d = &usbtmc_data;
  struct usbtmc_rx_slot* s = &d->rx[d->rx_head];
  struct usb_ep* ep = s->ep;
  struct usb_request* req = s->req;
  s->req = NULL;
  s->left = 0;
  d->rx_head = (d->rx_head + 1) % USBTMC_RX_SLOTS;
  d->rx_count--;
  if (req) requeue(ep, req);
}

/* 0 when the 12 header bytes are acceptable. */
static int check_header(const u8* h) {
  u8 attr = h[8];
  /* The tag must not be 0 and the next byte must be its complement: tag 0x05 needs 0xFA, since
     their XOR is 0xFF. Reserved bytes must be 0, and so must not the size. */
  if (h[1] == 0 || (u8)(h[2] ^ h[1]) != 0xFF || h[3] != 0 || get_le32(h + 4) == 0 || h[10] != 0 || h[11] != 0) return -1;
  /* Which attribute bits are allowed depends on the message: bit 0 (end of message) for data to
     the device, bit 1 (termination character) for a request. Vendor-specific messages may carry
     any attributes. */
  switch (h[0]) {
    case DEV_DEP_MSG_OUT: return attr <= 1 ? 0 : -1;
    case REQUEST_DEV_DEP_MSG_IN: return (attr & ~0x02) == 0 ? 0 : -1;
    case VENDOR_SPECIFIC_OUT:
    case REQUEST_VENDOR_SPECIFIC_IN: return 0;
    default: return -1;
  }
}

/* Takes one packet per call. The first packet of a message brings the header; requests and
   vendor-specific values are dealt with at once, while device data goes into the receive queue
   without being copied, and its request returns to the endpoint when the reader releases the slot. */
static void bulk_out_complete(struct usb_ep* ep, struct usb_request* req) {
  struct f_usbtmc* f = &usbtmc_func;
  struct usbtmc_data_buffers* d = &usbtmc_data;
  u8* p = req->buf;
  unsigned n = req->actual;
  u32 size;
  int end;
  /* Disabling the endpoint completes the queued requests with an error, and they are freed here.
     Requests held by receive slots are not on the endpoint and are left to free_requests. */
  if (req->status) {
    free_out_request(f, req);
    return;
  }
  if (!f->out_in_progress) {
    /* A zero-length packet between messages carries nothing; a packet too
     * short for a header is a broken message. */
    if (n == 0) {
      requeue(ep, req);
      return;
    }
    /* The halt tells the host that the header was refused; the request is queued again so that
       reception can go on once the host clears the halt. */
    if (n < USBTMC_HEADER_SIZE || check_header(p)) {
      usb_ep_set_halt(ep);
      requeue(ep, req);
      return;
    }
    /* Kept for the following packets, which have no header of their own, and for the tag check of
       an abort. */
    memcpy(f->out_header, p, USBTMC_HEADER_SIZE);
    p += USBTMC_HEADER_SIZE;
    n -= USBTMC_HEADER_SIZE;
    d->nbytes_rxd = 0;
    switch (f->out_header[0]) {
      case DEV_DEP_MSG_OUT:
        f->out_in_progress = 1;
        /* The number ties each slot to its message, so an abort can tell the current transfer from
           earlier complete ones. */
        d->out_transfer++;
        /* A new message while an answer waits unread interrupts it. */
        if (d->in_fill || d->more) {
          d->in_fill = 0;
          d->more = 0;
          d->interrupted = 1;
          wake_up_interruptible(&d->wq_write);
        }
        break;
      case REQUEST_DEV_DEP_MSG_IN:
        /* Nothing is flagged while an answer is on the endpoint or the writer has announced more,
           because the host will then still be served. */
        if (request_in(f, f->out_header, DEV_DEP_MSG_IN) == 0 && usbtmc_send_bulk_data(0) != 0 && !d->in_queued &&
            !d->more) {
          /* Nothing to answer yet: the reader decides, once it has taken
           * what came before, whether an answer is still coming. */
          d->unterminated = 1;
          wake_up_interruptible(&d->wq_read);
        }
        requeue(ep, req);
        return;
      case VENDOR_SPECIFIC_OUT:
        /* Copies at most four bytes; a shorter value leaves the remaining old bytes in place. */
        memcpy(d->sync_data, p, min(n, (unsigned)sizeof d->sync_data));
        requeue(ep, req);
        return;
      default: /* REQUEST_VENDOR_SPECIFIC_IN */
        if (request_in(f, f->out_header, VENDOR_SPECIFIC_IN) == 0) usbtmc_send_bulk_data(2);
        requeue(ep, req);
        return;
    }
  }
  size = get_le32(f->out_header + 4);
  d->nbytes_rxd += n;
  /* A message ends with a short packet or when TransferSize is reached. The count is needed
     because a message that exactly fills its last packet has no short one; a zero-length packet
     after it is ignored above. */
  end = req->actual < req->length || d->nbytes_rxd >= size;
  if (end) {
    /* Bytes that pad the payload to a multiple of four: size 5 gives 3, size 8 gives 0. */
    u32 pad = (0u - size) & 3u;
    f->out_in_progress = 0;
    /* For size 5 a correct message brings 8 bytes after the header, and the 3 pad bytes are cut
       from both counts. The test on n keeps the subtraction from wrapping when this packet is
       shorter than the padding. */
    if (d->nbytes_rxd >= size && d->nbytes_rxd <= size + 3 && d->nbytes_rxd % 4 == 0 && n >= pad) {
      n -= pad;
      d->nbytes_rxd -= pad;
    } else {
      /* The bytes up to TransferSize are delivered all the same. */
      if (d->nbytes_rxd > size) {
        /* Cuts what lies beyond TransferSize, but never more than this packet holds. With size 5
           and 12 bytes received in one packet, 7 are dropped. */
        u32 extra = min(d->nbytes_rxd - size, (u32)n);
        n -= extra;
        d->nbytes_rxd -= extra;
      }
      usb_ep_set_halt(ep);
    }
  }
  /* A packet without payload, such as one with just a header, needs no slot, so its request goes
     straight back. */
  if (n == 0 || d->rx_count == USBTMC_RX_SLOTS) {
    if (n) printk(KERN_ERR "usbtmc: receive queue full, %u bytes dropped\n", n);
    requeue(ep, req);
    return;
  }
  /* The slot points into the request's buffer, so the request must not be queued again before the
     slot is released. Only the last packet of a message can carry the end mark. */
  d->rx[d->rx_tail] = (struct usbtmc_rx_slot){ep, req, p, n, d->out_transfer, end && (f->out_header[8] & 1)};
  if (d->rx[d->rx_tail].eom) {
    /* From now until the reader takes this message end, usbtmc_answer_stale reports a newly
       written answer as outdated. */
    d->last_message = d->out_transfer;
    wake_up_interruptible(&d->wq_write); /* a writer waiting for room is interrupted */
  }
  d->rx_tail = (d->rx_tail + 1) % USBTMC_RX_SLOTS;
  d->rx_count++;
  wake_up_interruptible(&d->wq_read);
}

/* ---- function ---- */

static void disable_endpoints(struct f_usbtmc* f) {
  /* Disabling gives back all queued requests through their completions. The flags let this run
     again, or after a partial set_alt, without touching an endpoint that is not enabled. */
  if (f->in_enabled) usb_ep_disable(f->in);
  if (f->out_enabled) usb_ep_disable(f->out);
  if (f->intr_enabled) usb_ep_disable(f->intr);
  f->in_enabled = f->out_enabled = f->intr_enabled = 0;
}

/* Frees every request of the last configuration and empties the receive
 * queue. The endpoints are disabled, so none of them is queued. */
static void free_requests(struct f_usbtmc* f) {
  struct usbtmc_data_buffers* d = &usbtmc_data;
  unsigned i;
  unsigned long flags;
  local_irq_save(flags);
  /* Slots may still point at requests that are freed below, so the queue is emptied first, with
     interrupts off against users of the queue. */
  memset(d->rx, 0, sizeof d->rx);
  d->rx_head = d->rx_tail = d->rx_count = 0;
  /* The unread messages are gone, so they must not make the next answer look outdated. */
  d->read_message = d->last_message;
  for (i = 0; i < BULK_OUT_REQUESTS; i++)
    if (f->out_req[i]) free_out_request(f, f->out_req[i]);
  if (f->in_req) {
    kfree(f->in_req->buf);
    usb_ep_free_request(f->in, f->in_req);
    f->in_req = NULL;
  }
  f->out_in_progress = 0;
  f->in_in_progress = 0;
  d->in_requested = 0;
  d->in_queued = 0;
  local_irq_restore(flags);
}

static struct usb_request* alloc_request(struct usb_ep* ep, unsigned length) {
  /* Composite calls set_alt in interrupt context, hence the atomic allocations. The result is NULL
     with nothing left allocated if either step fails. */
  struct usb_request* req = usb_ep_alloc_request(ep, GFP_ATOMIC);
  if (!req) return NULL;
  req->buf = kmalloc(length, GFP_ATOMIC);
  if (!req->buf) {
    usb_ep_free_request(ep, req);
    return NULL;
  }
  req->length = length;
  return req;
}

/* Builds the data path from nothing each time the host selects the configuration: whatever the
   last one left is disabled and freed first, and a failure half way is undone in the same manner. */
static int usbtmc_set_alt(struct usb_function* fn, unsigned intf, unsigned alt) {
  struct f_usbtmc* f = &usbtmc_func;
  unsigned i;
  int r;
  (void)fn;
  (void)intf;
  (void)alt;
  disable_endpoints(f);
  free_requests(f);
  r = usb_ep_enable(f->in, &bulk_in_desc);
  if (r) return r;
  f->in_enabled = 1;
  f->in_req = alloc_request(f->in, USBTMC_HEADER_SIZE + USBTMC_IN_BUFFER_SIZE);
  if (!f->in_req) goto no_memory;
  r = usb_ep_enable(f->out, &bulk_out_desc);
  if (r) goto fail;
  f->out_enabled = 1;
  for (i = 0; i < BULK_OUT_REQUESTS; i++) {
    /* One packet per request: bulk_out_complete recognises a short packet by comparing the
       received length with this one. */
    struct usb_request* req = alloc_request(f->out, f->out->maxpacket);
    if (!req) goto no_memory;
    req->complete = bulk_out_complete;
    f->out_req[i] = req;
  }
  for (i = 0; i < BULK_OUT_REQUESTS; i++) requeue(f->out, f->out_req[i]);
  r = usb_ep_enable(f->intr, &intr_in_desc);
  if (r) goto fail;
  f->intr_enabled = 1;
  return 0;
no_memory:
  r = -ENOMEM;
fail:
  disable_endpoints(f);
  free_requests(f);
  return r;
}

/* The host went away: its unsent answer goes, and the reader learns it
 * (usbtmc_ioctl.h). */
static void disable_usbtmc(struct usb_function* fn) {
  struct usbtmc_data_buffers* d = &usbtmc_data;
  unsigned long flags;
  (void)fn;
  /* Comes first, so the completions it causes are over before the answer state is reset. Unread
     input stays queued until free_requests runs. */
  disable_endpoints(&usbtmc_func);
  local_irq_save(flags);
  d->in_fill = 0;
  d->more = 0;
  d->interrupted = 0;
  d->unterminated = 0;
  d->gone = 1;
  local_irq_restore(flags);
  /* Reader and writer are both woken, so that neither sleeps on for a host that has left. */
  wake_up_interruptible(&d->wq_read);
  wake_up_interruptible(&d->wq_write);
}

/* The clear sequence: runs in process context, so it may wait for the IN
 * request that the controller is giving back. */
static void clear_work_fn(struct work_struct* work) {
  struct usbtmc_data_buffers* d = &usbtmc_data;
  struct f_usbtmc* f = &usbtmc_func;
  unsigned long flags;
  (void)work;
  local_irq_save(flags);
  /* Notes which clears this run covers. If a second INITIATE_CLEAR arrives during the wait below,
     asked is 2 and serving 1, so CHECK_CLEAR_STATUS still reports pending until the work has run
     again. */
  f->clear_serving = f->clears_asked;
  d->interrupted = 0;
  d->unterminated = 0;
  d->aborted = 0;
  d->nbytes_txd = 0;
  d->in_fill = 0;
  d->more = 0;
  d->nbytes_rxd = 0;
  d->in_requested = 0;
  f->in_in_progress = 0;
  /* Both directions go back to idle: the next OUT packet starts with a
   * header, not the rest of a message the host gave up. */
  f->out_in_progress = 0;
  /* The completion of the withdrawn request resets in_queued, which the loop below waits for. */
  if (d->in_queued && f->in_req) usb_ep_dequeue(f->in, f->in_req);
  /* Interrupts must be on again here: the loop sleeps, and the completion it waits for may need
     them. */
  local_irq_restore(flags);
  while (d->in_queued) msleep(10);
  local_irq_save(flags);
  if (f->in_enabled) usb_ep_fifo_flush(f->in);
  if (f->out_enabled) usb_ep_fifo_flush(f->out);
  /* Unread input goes too: a clear must not leave half a command. */
  while (d->rx_count) usbtmc_rx_release_head();
  /* Dropped messages count as read, otherwise the first answer after the clear would be taken for
     an outdated one. */
  d->read_message = d->last_message;
  /* With an owner the clear stays pending until its USBTMC_IOC_CLEAR_DONE. */
  if (d->clear_owner) {
    d->clear_waiting = 1;
  } else {
    /* Without an owner the clear is complete now; the flag reports it to a waiting reader or
       writer. */
    d->cleared = 1;
    f->clears_done = f->clear_serving;
  }
  local_irq_restore(flags);
  wake_up_interruptible(&d->wq_clear);
  wake_up_interruptible(&d->wq_write);
  wake_up_interruptible(&d->wq_read);
}

/* Repeats the reset of clear_work_fn, because input or answer bytes may have come in while the
   owner was finishing its side. It also withdraws the cleared flag, as the owner already knows of
   the clear. */
void usbtmc_clear_done(void) {
  struct usbtmc_data_buffers* d = &usbtmc_data;
  struct f_usbtmc* f = &usbtmc_func;
  unsigned long flags;
  local_irq_save(flags);
  while (d->rx_count) usbtmc_rx_release_head();
  d->read_message = d->last_message;
  d->in_fill = 0;
  d->more = 0;
  d->nbytes_txd = 0;
  d->nbytes_rxd = 0;
  d->in_requested = 0;
  f->in_in_progress = 0;
  f->out_in_progress = 0;
  d->cleared = 0;
  d->interrupted = 0;
  d->unterminated = 0;
  d->aborted = 0;
  d->clear_waiting = 0;
  /* Takes the number being served, not the number asked for, so a clear requested meanwhile stays
     pending. */
  f->clears_done = f->clear_serving;
  local_irq_restore(flags);
  wake_up_interruptible(&d->wq_write);
  wake_up_interruptible(&d->wq_read);
}

void usbtmc_clear_release(void) {
  /* Ownership ends before the check: a clear that finishes from now on completes by itself, and
     one already waiting is found by the next line. */
  usbtmc_data.clear_owner = 0;
  if (usbtmc_data.clear_waiting) usbtmc_clear_done();
}

/* The aborted transfer is discarded whole: its bytes still queued go back
 * to the controller, and when the reader took some already it is told once
 * (usbtmc_ioctl.h). Interrupts off. */
static void drop_aborted_transfer(struct f_usbtmc* f) {
  struct usbtmc_data_buffers* d = &usbtmc_data;
  u32 unread = 0;
  (void)f;
  while (d->rx_count) {
    /* Walks back from the newest slot; adding the queue length avoids a negative index, so a tail
       of 0 leads to slot 15. */
    unsigned last = (d->rx_tail + USBTMC_RX_SLOTS - 1) % USBTMC_RX_SLOTS;
    struct usbtmc_rx_slot* s = &d->rx[last];
    struct usb_request* req = s->req;
    /* The first slot of an earlier transfer ends the walk, and complete messages before the
       aborted one stay readable. */
    if (s->transfer != d->out_transfer) break;
    unread += s->left;
    s->req = NULL;
    s->left = 0;
    d->rx_tail = last;
    d->rx_count--;
    if (req) requeue(s->ep, req);
  }
  /* More bytes received than still unread means the reader took some: with 150 received and 100
     unread it already has 50 and must be told. */
  if (d->nbytes_rxd > unread) {
    d->aborted = 1;
    wake_up_interruptible(&d->wq_read);
  }
}

/* Carries out what usbtmc_setup only noted, once the host has the reply, so the host learns the
   status before the endpoints change. */
static void ep0_complete(struct usb_ep* ep, struct usb_request* req) {
  struct f_usbtmc* f = &usbtmc_func;
  struct usbtmc_data_buffers* d = &usbtmc_data;
  (void)ep;
  if (req->status) {
    /* This clear will never run, so its count is taken back; otherwise CHECK_CLEAR_STATUS would
       report pending for good. */
    if (f->ep0_action == EP0_CLEAR) f->clears_asked--;
    f->ep0_action = EP0_NONE;
    return;
  }
  switch (f->ep0_action) {
    case EP0_ABORT_OUT:
      usb_ep_fifo_flush(f->out);
      f->out_in_progress = 0;
      drop_aborted_transfer(f);
      break;
    case EP0_ABORT_IN:
      /* The old answer has to leave the endpoint first, because the header-only transfer below
         uses the same request. */
      if (d->in_queued) usb_ep_dequeue(f->in, f->in_req);
      f->in_in_progress = 0;
      d->in_requested = 0;
      d->in_fill = 0;
      d->more = 0;
      /* A transfer of just the 12 header bytes is a short packet, which ends the host's read. */
      usbtmc_send_bulk_data(1);
      break;
    case EP0_CLEAR:
      /* The clear sequence sleeps, which is not allowed in a completion, so it goes to the work
         queue. */
      queue_work(f->wq, &f->clear_work);
      break;
    default: break;
  }
  f->ep0_action = EP0_NONE;
}

/* Status of an INITIATE_ABORT when the tags do not match or nothing runs. */
static u8 abort_refused(struct usb_ep* ep, int in_progress) {
  /* A running transfer here means that the tag did not match. */
  if (in_progress) return STATUS_TRANSFER_NOT_IN_PROGRESS;
  /* A controller that cannot report its FIFO level returns a negative error, which counts as not
     empty here. */
  return usb_ep_fifo_status(ep) == 0 ? STATUS_FAILED : STATUS_TRANSFER_NOT_IN_PROGRESS;
}

/* Works in two steps: the first switch sets what the request must look like and the checks reject
   the rest, then the second fills the reply. A negative return makes the composite core stall the
   control endpoint. */
static int usbtmc_setup(struct usb_function* fn, const struct usb_ctrlrequest* ctrl) {
  struct f_usbtmc* f = &usbtmc_func;
  struct usbtmc_data_buffers* d = &usbtmc_data;
  struct usb_request* req = usbtmc_cdev->req;
  u8* reply = req->buf;
  u16 w_value = le16_to_cpu(ctrl->wValue), w_index = le16_to_cpu(ctrl->wIndex), w_length = le16_to_cpu(ctrl->wLength);
  u8 type = 0;
  u16 want_value = 0, want_index = 0, want_length = 0;
  int length, r;
  (void)fn;
  switch (ctrl->bRequest) {
    /* Only the low byte of wValue may be used, as it holds the tag: 0x0005 passes, 0x0105 is
       refused. The type 0xA2 addresses an endpoint, 0xA1 the interface. */
    case INITIATE_ABORT_BULK_OUT: type = 0xA2; want_value = w_value & 0xFF; want_index = 0x02; want_length = 2; break;
    case CHECK_ABORT_BULK_OUT_STATUS: type = 0xA2; want_index = 0x02; want_length = 8; break;
    case INITIATE_ABORT_BULK_IN: type = 0xA2; want_value = w_value & 0xFF; want_index = 0x81; want_length = 2; break;
    case CHECK_ABORT_BULK_IN_STATUS: type = 0xA2; want_index = 0x81; want_length = 8; break;
    case INITIATE_CLEAR: type = 0xA1; want_length = 1; break;
    case CHECK_CLEAR_STATUS: type = 0xA1; want_length = 2; break;
    case GET_CAPABILITIES: type = 0xA1; want_length = 0x18; break;
    default: return -EOPNOTSUPP;
  }
  if (ctrl->bRequestType != type) return -EOPNOTSUPP;
  /* For interface requests the expected wIndex is 0, so they are answered only while the function
     is interface 0. */
  if (w_value != want_value || w_index != want_index || w_length != want_length) return -EDOM;
  length = want_length;
  /* Reply bytes that are not set below go out as 0. */
  memset(reply, 0, (size_t)length);
  f->ep0_action = EP0_NONE;
  switch (ctrl->bRequest) {
    case INITIATE_ABORT_BULK_OUT:
      reply[1] = f->out_header[1];
      if (f->out_in_progress && f->out_header[1] == (w_value & 0xFF)) {
        reply[0] = STATUS_SUCCESS;
        /* The halt stops further data at once, while flushing and dropping the transfer wait for
           ep0_complete. */
        usb_ep_set_halt(f->out);
        f->ep0_action = EP0_ABORT_OUT;
      } else {
        reply[0] = abort_refused(f->out, f->out_in_progress);
      }
      break;
    case CHECK_ABORT_BULK_OUT_STATUS:
      /* Stays pending until ep0_complete has ended the transfer; then the host gets the number of
         payload bytes received. */
      if (f->out_in_progress) {
        reply[0] = STATUS_PENDING;
      } else {
        reply[0] = STATUS_SUCCESS;
        put_le32(reply + 4, d->nbytes_rxd);
      }
      break;
    case INITIATE_ABORT_BULK_IN:
      reply[1] = f->in_header[1];
      if (f->in_in_progress && f->in_header[1] == (w_value & 0xFF)) {
        reply[0] = STATUS_SUCCESS;
        f->ep0_action = EP0_ABORT_IN;
      } else {
        reply[0] = abort_refused(f->in, f->in_in_progress);
      }
      break;
    case CHECK_ABORT_BULK_IN_STATUS:
      if (f->in_in_progress) {
        reply[0] = STATUS_PENDING;
        reply[1] = 1;
      } else {
        reply[0] = STATUS_SUCCESS;
        /* Tells the host how many answer bytes were sent, so it can compare them with what it
           received. */
        put_le32(reply + 4, d->nbytes_txd);
      }
      break;
    case INITIATE_CLEAR:
      reply[0] = STATUS_SUCCESS;
      /* Counted before the reply is sent, so a status check that follows at once cannot mistake an
         earlier finished clear for this one. */
      f->clears_asked++;
      f->ep0_action = EP0_CLEAR;
      break;
    case CHECK_CLEAR_STATUS: {
      /* An unfinished clear sequence is pending whatever the FIFOs hold. After it, only data left
         in the OUT FIFO while the IN FIFO is empty delays success. */
      int in = usb_ep_fifo_status(f->in), out = usb_ep_fifo_status(f->out);
      if (f->clears_done != f->clears_asked) reply[0] = STATUS_PENDING;
      else if ((in == 0 && out == 0) || in != 0) reply[0] = STATUS_SUCCESS;
      else reply[0] = STATUS_PENDING;
      break;
    }
    default: /* GET_CAPABILITIES */
      reply[0] = STATUS_SUCCESS;
      /* Two-byte version numbers are sent low byte first: 0x00, 0x01 stands for 1.00. */
      reply[2] = 0x00;
      reply[3] = 0x01;
      reply[4] = 0;
      reply[5] = 1;
      reply[12] = 0x00;
      reply[13] = 0x01;
      reply[14] = 4;
      reply[15] = 8;
      break;
  }
  req->length = (unsigned)length;
  req->zero = length < w_length;
  /* The request belongs to the composite core, so the completion is set for each reply. */
  req->complete = ep0_complete;
  r = usb_ep_queue(usbtmc_cdev->gadget->ep0, req, GFP_ATOMIC);
  if (r) {
    /* Without a queued reply ep0_complete will not run, so the count and the action are taken back
       here. */
    if (f->ep0_action == EP0_CLEAR) f->clears_asked--;
    f->ep0_action = EP0_NONE;
    return r;
  }
  return length;
}

static int usbtmc_bind(struct usb_configuration* c, struct usb_function* fn) {
  struct usb_composite_dev* cdev = c->cdev;
  struct f_usbtmc* f = &usbtmc_func;
  int id = usb_interface_id(c, fn);
  if (id < 0) return -ENODEV;
  /* Written into the shared descriptor before the host can read it. */
  intf_desc.bInterfaceNumber = (u8)id;
  /* The result is stored for set_alt, which enables the endpoint later; binding only finds
     endpoints and allocates no requests. */
  f->in = usb_ep_autoconfig(cdev->gadget, &bulk_in_desc);
  if (!f->in) goto autoconf_fail;
  f->out = usb_ep_autoconfig(cdev->gadget, &bulk_out_desc);
  if (!f->out) goto autoconf_fail;
  f->intr = usb_ep_autoconfig(cdev->gadget, &intr_in_desc);
  if (!f->intr) goto autoconf_fail;
  usb_gadget_set_selfpowered(cdev->gadget);
  return 0;
autoconf_fail:
  printk(KERN_ERR "%s %s: %s: can't autoconfigure on %s\n", "usbtmc", "usbtmc", fn->name, cdev->gadget->name);
  return -ENODEV;
}

static void usbtmc_unbind(struct usb_configuration* c, struct usb_function* fn) {
  (void)c;
  (void)fn;
  /* Disabling comes first, since free_requests expects that no request is still on an endpoint. */
  disable_endpoints(&usbtmc_func);
  free_requests(&usbtmc_func);
}

/* Called by the composite core while tmc_bind adds the configuration; it connects the callbacks
   and thereby leads to usbtmc_bind. */
static int usbtmc_bind_config(struct usb_configuration* c) {
  struct f_usbtmc* f = &usbtmc_func;
  f->function.name = "usbtmc-usb488";
  f->function.descriptors = fs_function;
  f->function.bind = usbtmc_bind;
  f->function.unbind = usbtmc_unbind;
  f->function.set_alt = usbtmc_set_alt;
  f->function.disable = disable_usbtmc;
  f->function.setup = usbtmc_setup;
  return usb_add_function(c, &f->function);
}

static struct usb_configuration usbtmc_config = {
    .label = "usbtmc-usb488",
    .bind = usbtmc_bind_config,
    .bConfigurationValue = 1,
    .bmAttributes = USB_CONFIG_ATT_ONE | USB_CONFIG_ATT_SELFPOWER,
    .bMaxPower = 0,
};

static int tmc_bind(struct usb_composite_dev* cdev) {
  struct usb_gadget* gadget = cdev->gadget;
  int id;
  usbtmc_cdev = cdev;
  id = usb_string_id(cdev);
  if (id < 0) return -ENODEV;
  /* Each id goes into both the string table and the device descriptor; the host reads it from the
     descriptor and asks for the string with it. */
  strings_dev[0].id = (u8)id;
  device_desc.iManufacturer = (u8)id;
  id = usb_string_id(cdev);
  if (id < 0) return -ENODEV;
  strings_dev[1].id = (u8)id;
  device_desc.iProduct = (u8)id;
  id = usb_string_id(cdev);
  if (id < 0) return -ENODEV;
  strings_dev[2].id = (u8)id;
  device_desc.iSerialNumber = (u8)id;
  id = usb_add_config(cdev, &usbtmc_config);
  if (id < 0) return id;
  /* An unknown controller is accepted with a warning and shows up to the host through the lower
     device release number. */
  if (strcmp(gadget->name, "at91_udc") == 0) {
    device_desc.bcdDevice = cpu_to_le16(0x0100);
  } else {
    printk(KERN_WARNING "tmc_bind: controller '%s' not recognized\n", gadget->name);
    device_desc.bcdDevice = cpu_to_le16(0x0099);
  }
  return 0;
}

static struct usb_composite_driver tmc_driver = {
    .name = "usbtmc",
    .dev = &device_desc,
    .strings = dev_strings,
    .bind = tmc_bind,
};

int usbtmc_gadget_register(void) {
  int r;
  /* The texts must be in place before registration, after which the host may ask for them. */
  strlcpy(manufacturer_text, manufacturer_name, sizeof manufacturer_text);
  strlcpy(product_text, product_name, sizeof product_text);
  strlcpy(serial_text, serial_number, sizeof serial_text);
  memset(&usbtmc_func, 0, sizeof usbtmc_func);
  INIT_WORK(&usbtmc_func.clear_work, clear_work_fn);
  /* Created before registration as well, because a clear request can arrive as soon as the gadget
     is known to the host. Its single thread runs the clear sequences one after another. */
  usbtmc_func.wq = create_singlethread_workqueue("usbtmc");
  if (!usbtmc_func.wq) return -ENOMEM;
  r = usb_composite_register(&tmc_driver);
  if (r) {
    destroy_workqueue(usbtmc_func.wq);
    usbtmc_func.wq = NULL;
  }
  return r;
}

void usbtmc_gadget_unregister(void) {
  /* Unregistering first ensures that no control request can queue a clear any more; destroying the
     work queue then waits for one that is still running. */
  usb_composite_unregister(&tmc_driver);
  destroy_workqueue(usbtmc_func.wq);
  usbtmc_func.wq = NULL;
}
