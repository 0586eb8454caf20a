// Control channel of the simulated devices of a running simulation.
//
// The USB host, the GPIB controller and the front panel of the simulated
// /dev/usbtmc, /dev/gpib and /dev/tqhc live inside the devicefw process. This
// channel lets a program outside drive them: a Unix stream socket at
// <data root>/var/run/simctl (mode 0600, so only the user running the
// simulation reaches it), one client at a time, one request line and one
// reply line each.
//
// Requests are words separated by spaces; bytes travel as hex
// (an empty payload is "-"). A reply is "ok" with its fields, or
// "error <reason>". Every wait is bounded by the time-out given (at most
// 60000 ms).
//
//   usb send <hex>              a program message (DEV_DEP_MSG_OUT)
//   usb read <ms> [<max>]       one answer message, as bulk-IN transfers of at
//                               most <max> bytes: "ok <eom>:<hex> ..."
//   usb part <max> <ms>         one bulk-IN transfer of at most <max> bytes:
//                               "ok <eom>:<hex>" (the rest stays unread)
//   usb clear | connect | disconnect
//   usb idle <ms>               until a firmware read waits with nothing left
//   usb blocked <ms>            until a firmware write waits for room
//   usb writes                  the firmware's writes: "ok <count>:<more>:<result> ..."
//   usb clearlog
//   gpib send <end> <hex>       bytes, END with the last when <end> is 1
//   gpib read <ms>              bytes up to one that carried END: "ok <hex>"
//   gpib part <max> <ms>        up to <max> bytes or one with END: "ok <end>:<hex>"
//   gpib clear | connect | disconnect
//   gpib idle <ms> | blocked <ms>  as for usb
//   gpib answer <n> <ms>        until n answer bytes wait for the controller
//   gpib reads                  the firmware's reads: "ok <count>:<result> ..."
//                               (counts and results in hex, flags included)
//   panel inject <port> <hex>   the panel sends bytes from port '1' or '2'
//                               ('0': no port, plain mode)
//   panel lines                 the lines it received: "ok <port>:<hex> ..."
//   panel wait <n> <ms>         until at least n lines arrived
//   panel log                   writes and requests in order:
//                               "ok w<port>:<hex> i<request hex> ..."
//   panel mode                  "ok <plain 0|1> <write port>"
//   panel clearlog
//   tqko mark                   the wire log's mark: "ok <mark>" (the number the
//                               next event gets; marks restart at a clearlog)
//   tqko log [<mark>]           the events from <mark> on (all kept ones without
//                               it): "ok <next mark> <event> ...", each event one of
//                                 s<addr>:<hex>   SPI send on the main bus (address hex)
//                                 r<addr>:<hex>   SPI receive on the main bus, as answered
//                                 q:<hex>         receive on the second bus
//                                 u | t           IO update (t: framed by the trigger)
//                                 p<pin>:<level>  pin read (pin 11, 13 or 31)
//                                 c<request>:<value>  setting (both hex)
//                                 l<addr> | L     manual select | deselect
//                                 d<us> | T<request> | m  delay, timer request, log line
//   tqko clearlog
//   state                       the decoded instrument state (sim/sim_instrument.h)
//                               as "ok key=value ...": source.a.hz, source.a.tuned,
//                               source.a.fm, controller.rf, controller.att_db,
//                               controller.lf_hz, controller.ioupdates and the rest;
//                               flags 0/1, doubles with six decimals
//
// The simulated analog world (sim/sim_world.h); frequencies in Hz,
// levels in dBm or dBc(/Hz), numbers as C reads them (1e6, -110.5):
//   dut none                    no DUT at the input
//   dut carrier <Hz> <dBm>      a DUT with that carrier and power
//   dut noise <points>|none     its L(f): <f1>:<dBc/Hz>,<f2>:<dBc/Hz>,...
//   dut spur <offset> <dBc>     adds a spur (at most 16); "error full"
//   dut spurs none              removes them
//   ref <A|B> noise <points>|none  that channel's reference oscillator's L(f)
//   world seed <n>              noise seed (decimal)
//   world reset                 defaults: no DUT, default noise, seed 1
//   world state                 "ok dut <Hz> <dBm>|none noise <points>
//                               spurs <offset:dBc,...>|none refA <points>
//                               refB <points> seed <n> A <ch> B <ch>", <ch>
//                               idle, locked, beat:<Hz> (loop open) or
//                               unlocked:<Hz> (set to lock, not holding)
// A value out of range answers "error range".
//   adc ramp | zero             the ADC's signal in place of the analog
//                               world's: a ramp (every 16-bit word one above
//                               the last) or zeros (mid-scale)
//   adc silent <0|1>            a dead ADC (the board's clock stopped): reads
//                               wait for their time-out
//   adc frames                  "ok <n>": frames the sampler module's SSC
//                               receiver took since its load ("error
//                               request" while no module is loaded)
//
// Ports are one character; '0' stands for none.
//
// Errors follow the platform's rule: each call answers as the interface it
// stands in for does. Here that is the POSIX style: 0 (or a count), or -1,
// with errno set where the underlying call sets one.
#pragma once

#include <string>
#include <string_view>

class SimUsbtmc;
class SimGpib;
class SimTqhc;

// The devices a channel drives; a null one answers "error absent".
struct SimControlDevices {
  SimUsbtmc* usb;
  SimGpib* gpib;
  SimTqhc* panel;
};

// One request (without its line feed) and its reply (without one).
std::string sim_control_execute(const SimControlDevices& devices, std::string_view request);

// Starts the channel's thread on the socket below the data root. 0, or -1
// when the socket cannot be made (the simulation then runs without it).
// Called before other threads exist: it sets the process's umask for the
// moment of the bind.
int sim_control_start(const SimControlDevices& devices);
