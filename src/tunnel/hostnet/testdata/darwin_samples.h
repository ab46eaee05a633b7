// Output of the macOS network tools as they print it, for the fake tools to replay.
#pragma once

namespace tunnel::samples {

// route -n get default, Wi-Fi on a home router.
inline constexpr char kRouteGetEn0[] = R"(   route to: default
destination: default
       mask: default
    gateway: 192.168.1.1
  interface: en0
      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>
 recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire
       0         0         0         0         0         0      1500         0 
)";

// route -n get default while another VPN's utun interface holds the default route.
inline constexpr char kRouteGetUtun3[] = R"(   route to: default
destination: default
       mask: default
    gateway: 10.8.0.1
  interface: utun3
      flags: <UP,GATEWAY,DONE,STATIC,PRCLONING>
 recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire
       0         0         0         0         0         0      1380         0 
)";

// route -n get default with an interface route: no gateway line at all.
inline constexpr char kRouteGetNoGateway[] = R"(   route to: default
destination: default
       mask: default
  interface: en0
      flags: <UP,DONE,STATIC,PRCLONING>
 recvpipe  sendpipe  ssthresh  rtt,msec    rttvar  hopcount      mtu     expire
       0         0         0         0         0         0      1500         0 
)";

// netstat -rn -f inet, macOS 12: a plain machine on Wi-Fi.
inline constexpr char kNetstatPlain[] = R"(Routing tables

Internet:
Destination        Gateway            Flags           Netif Expire
default            192.168.1.1        UGScg             en0       
127                127.0.0.1          UCS               lo0       
127.0.0.1          127.0.0.1          UH                lo0       
169.254            link#6             UCS               en0      !
192.168.1          link#6             UCS               en0      !
192.168.1.1/32     link#6             UCS               en0      !
192.168.1.1        a4:91:b1:2c:3d:4e  UHLWIir           en0   1183
192.168.1.42/32    link#6             UCS               en0      !
224.0.0/4          link#6             UmCS              en0      !
255.255.255.255/32 link#6             UCS               en0      !
)";

// netstat -rn -f inet with another VPN on utun5 ahead of the physical default route; the
// iPhone tether (bridge100) comes first among the physical ones, the en0 route after it.
inline constexpr char kNetstatOtherVPN[] = R"(Routing tables

Internet:
Destination        Gateway            Flags           Netif Expire
default            link#17            UCSg            utun5       
default            172.20.10.1        UGScIg      bridge100       
default            192.168.1.1        UGScIg            en0       
10.8.0/24          link#17            UCS             utun5       
127                127.0.0.1          UCS               lo0       
127.0.0.1          127.0.0.1          UH                lo0       
172.20.10/28       link#21            UCS         bridge100      !
192.168.1          link#6             UCS               en0      !
192.168.1.1/32     link#6             UCS               en0      !
224.0.0/4          link#6             UmCS              en0      !
)";

// netstat -rn -f inet with another VPN that leaves the default route on en0 and takes all
// traffic with the two half-default routes on utun3 (netstat prints them as 0/1 and 128.0/1).
inline constexpr char kNetstatOtherVPNHalves[] = R"(Routing tables

Internet:
Destination        Gateway            Flags           Netif Expire
0/1                10.8.0.1           UGScg           utun3       
default            192.168.1.1        UGScg             en0       
10.8.0.1           10.8.0.2           UH              utun3       
127                127.0.0.1          UCS               lo0       
127.0.0.1          127.0.0.1          UH                lo0       
128.0/1            10.8.0.1           UGSc            utun3       
192.168.1          link#6             UCS               en0      !
192.168.1.1/32     link#6             UCS               en0      !
203.0.113.9/32     192.168.1.1        UGSc              en0       
224.0.0/4          link#6             UmCS              en0      !
)";

// netstat -rn -f inet, macOS 10.13 column layout (Refs and Use columns), no en default route:
// the link#17 default never qualifies, the bridge100 one is the first with an IPv4 gateway.
inline constexpr char kNetstatNoEn[] = R"(Routing tables

Internet:
Destination        Gateway            Flags        Refs      Use   Netif Expire
default            link#17            UCS             1        0   ppp0
default            172.20.10.1        UGSc           12        0 bridge100
default            10.0.0.1           UGScI           0        0  bridge101
127                127.0.0.1          UCS             0        0     lo0
127.0.0.1          127.0.0.1          UH              3    77536     lo0
172.20.10/28       link#21            UC              2        0 bridge100      !
)";

// netstat -rn -f inet when nothing has a gateway (offline).
inline constexpr char kNetstatOffline[] = R"(Routing tables

Internet:
Destination        Gateway            Flags           Netif Expire
127                127.0.0.1          UCS               lo0       
127.0.0.1          127.0.0.1          UH                lo0       
)";

// networksetup -listnetworkserviceorder on a laptop with a USB Ethernet adapter.
inline constexpr char kServiceOrder[] = R"(An asterisk (*) denotes that a network service is disabled.
(1) USB 10/100/1000 LAN
(Hardware Port: USB 10/100/1000 LAN, Device: en10)

(2) Wi-Fi
(Hardware Port: Wi-Fi, Device: en0)

(3) Bluetooth PAN
(Hardware Port: Bluetooth PAN, Device: en6)

(4) Thunderbolt Bridge
(Hardware Port: Thunderbolt Bridge, Device: bridge0)

(*) iPhone USB
(Hardware Port: iPhone USB, Device: en8)
)";

// networksetup -getdnsservers Wi-Fi when no server is set by hand.
inline constexpr char kNoDNSServers[] = "There aren't any DNS Servers set on Wi-Fi.\n";

// scutil --dns on Wi-Fi (en0) with the home router's two servers from DHCP, an IPv6 one beside
// them, the multicast resolvers for "local" and the reverse zones, another VPN's resolver for its
// own domain on utun3, and the scoped resolvers of en0 and of a USB Ethernet adapter (en10).
inline constexpr char kScutilDNS[] = R"(DNS configuration

resolver #1
  search domain[0] : lan
  nameserver[0] : 192.168.1.1
  nameserver[1] : 192.168.1.2
  nameserver[2] : fd00::1
  if_index : 6 (en0)
  flags    : Request A records, Request AAAA records
  reach    : 0x00020002 (Reachable,Directly Reachable Address)

resolver #2
  domain   : corp.example
  nameserver[0] : 10.8.0.53
  if_index : 23 (utun3)
  flags    : Supplemental, Request A records
  reach    : 0x00000003 (Reachable,Transient Connection)
  order    : 102400

resolver #3
  domain   : local
  options  : mdns
  timeout  : 5
  flags    : Request A records, Request AAAA records
  reach    : 0x00000000 (Not Reachable)
  order    : 300000

resolver #4
  domain   : 254.169.in-addr.arpa
  options  : mdns
  timeout  : 5
  flags    : Request A records, Request AAAA records
  reach    : 0x00000000 (Not Reachable)
  order    : 300200

DNS configuration (for scoped queries)

resolver #1
  search domain[0] : lan
  nameserver[0] : 192.168.1.1
  nameserver[1] : 192.168.1.2
  nameserver[2] : fd00::1
  if_index : 6 (en0)
  flags    : Scoped, Request A records, Request AAAA records
  reach    : 0x00020002 (Reachable,Directly Reachable Address)

resolver #2
  nameserver[0] : 10.0.5.1
  if_index : 14 (en10)
  flags    : Scoped, Request A records
  reach    : 0x00020002 (Reachable,Directly Reachable Address)
)";

// scutil --dns while the session's override is in place on Wi-Fi: the service's servers are
// the override's (the tunnel's), the network's own are not shown.
inline constexpr char kScutilDNSOverridden[] = R"(DNS configuration

resolver #1
  search domain[0] : lan
  nameserver[0] : 1.1.1.1
  nameserver[1] : 8.8.8.8
  if_index : 6 (en0)
  flags    : Request A records
  reach    : 0x00000002 (Reachable)

resolver #2
  domain   : local
  options  : mdns
  timeout  : 5
  flags    : Request A records, Request AAAA records
  reach    : 0x00000000 (Not Reachable)
  order    : 300000

DNS configuration (for scoped queries)

resolver #1
  search domain[0] : lan
  nameserver[0] : 1.1.1.1
  nameserver[1] : 8.8.8.8
  if_index : 6 (en0)
  flags    : Scoped, Request A records
  reach    : 0x00000002 (Reachable)
)";

// ipconfig getoption en0 domain_name_server: the first server of the DHCP lease.
inline constexpr char kIpconfigDNS[] = "192.168.7.1\n";

}  // namespace tunnel::samples
