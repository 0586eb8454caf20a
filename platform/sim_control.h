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
//   usb clear | connect | disconnect
//   usb idle <ms>               until a firmware read waits with nothing left
//   usb blocked <ms>            until a firmware write waits for room
//   usb writes                  the firmware's writes: "ok <count>:<more>:<result> ..."
//   usb clearlog
//   gpib send <end> <hex>       bytes, END with the last when <end> is 1
//   gpib read <ms>              bytes up to one that carried END: "ok <hex>"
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
//   adc ramp | zero             the simulated ADC's signal in place of the
//                               analog world's: a ramp (every 16-bit word
//                               one above the last) or zeros (mid-scale)
//   adc silent <0|1>            a dead ADC: reads wait for their time-out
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
