# The link table: one row per module, lowest first. A module's programs and
# libraries may link its own targets and the modules of LINKS; its tests (and
# fuzzers, benchmarks and test helpers) also the modules of TESTS. The
# configure fails on any other link (cmake/Layering.cmake), and the README's
# map is this table (cmake -DWRITE=ON -P cmake/LayerMap.cmake writes it).

orvinta_layer(OrvintaCoding FOLDER OrvintaCoding)
orvinta_layer(OrvintaThreads FOLDER platform/threads)
orvinta_layer(OrvintaPacket FOLDER platform/packet)
orvinta_layer(OrvintaNetStack FOLDER platform/netstack LINKS OrvintaThreads OrvintaPacket)
orvinta_layer(OrvintaPlatform FOLDER platform LINKS OrvintaCoding OrvintaThreads OrvintaPacket OrvintaNetStack
  TESTS OrvintaNetworkLab)
orvinta_layer(OrvintaNetworkLab FOLDER platform/tests/lab LINKS OrvintaThreads)
orvinta_layer(OrvintaTunneld FOLDER platform/tunneld LINKS OrvintaPlatform OrvintaCoding OrvintaNetStack
  TESTS OrvintaNetworkLab LocalBackend OrvintaPacket)
orvinta_layer(OrvintaCore FOLDER OrvintaCore LINKS OrvintaCoding OrvintaPlatform OrvintaPacket TESTS LocalBackend)

# The OpenVPN client kit.
orvinta_layer(CorvaneUtils FOLDER CorvaneOpenVPN/CorvaneUtils LINKS OrvintaCoding OrvintaPlatform)
orvinta_layer(CorvaneCore FOLDER CorvaneOpenVPN/CorvaneCore LINKS CorvaneUtils OrvintaPlatform)
orvinta_layer(CCorvaneOpenVPNProtocol FOLDER CorvaneOpenVPN/CCorvaneOpenVPNProtocol LINKS CorvaneCore OrvintaPacket
  TESTS CorvaneOpenVPNCore)
orvinta_layer(CorvaneOpenVPNCore FOLDER CorvaneOpenVPN/CorvaneOpenVPNCore LINKS CorvaneCore CCorvaneOpenVPNProtocol)
orvinta_layer(CorvaneOpenVPNProtocol FOLDER CorvaneOpenVPN/CorvaneOpenVPNProtocol
  LINKS CorvaneOpenVPNCore CCorvaneOpenVPNProtocol OrvintaPacket TESTS OrvintaNetworkLab OrvintaPacket)
orvinta_layer(CorvaneManager FOLDER CorvaneOpenVPN/CorvaneManager LINKS CorvaneCore OrvintaPlatform
  TESTS OrvintaNetworkLab OrvintaTunneld)
orvinta_layer(CorvaneOpenVPNManager FOLDER CorvaneOpenVPN/CorvaneOpenVPNManager LINKS CorvaneOpenVPNCore CorvaneManager)
orvinta_layer(CorvaneAppExtension FOLDER CorvaneOpenVPN/CorvaneAppExtension
  LINKS CorvaneCore CorvaneOpenVPNProtocol OrvintaPlatform TESTS OrvintaNetworkLab)
orvinta_layer(CorvaneOpenVPNAppExtension FOLDER CorvaneOpenVPN/CorvaneOpenVPNAppExtension
  LINKS CorvaneAppExtension CorvaneOpenVPNCore CorvaneOpenVPNManager OrvintaPlatform
  TESTS CorvaneCore CorvaneOpenVPNProtocol OrvintaTunneld OrvintaNetworkLab OrvintaPacket)

# The engines.
orvinta_layer(RushlineQUIC FOLDER rushline/quic LINKS OrvintaCoding TESTS RushlineNode LocalBackend RushlineCongestion OrvintaNetworkLab)
orvinta_layer(RushlineCongestion FOLDER rushline/proxycore/congestion LINKS RushlineQUIC
  TESTS OrvintaNetworkLab RushlineNode LocalBackend)
orvinta_layer(RushlineProxyCore FOLDER rushline/proxycore LINKS RushlineQUIC RushlineCongestion
  TESTS RushlineNode LocalBackend OrvintaNetworkLab)
orvinta_layer(RushlinePacketBridge FOLDER rushline/packetbridge
  LINKS RushlineProxyCore OrvintaThreads OrvintaCoding OrvintaPacket OrvintaNetStack
  TESTS OrvintaNetworkLab)
orvinta_layer(RushlineEngine FOLDER rushline/engine LINKS RushlinePacketBridge RushlineProxyCore OrvintaCoding OrvintaThreads OrvintaPacket
  TESTS OrvintaNetworkLab LocalBackend RushlineNode)
orvinta_layer(BackendWireGuard FOLDER backend/wireguard LINKS OrvintaPacket)
orvinta_layer(BackendEngine FOLDER backend/engine LINKS OrvintaCoding OrvintaPacket BackendWireGuard RushlinePacketBridge
  TESTS OrvintaNetworkLab)

# Test peers and the local backend.
orvinta_layer(LocalBackend FOLDER tools/LocalBackend TESTS OrvintaCore)
orvinta_layer(RushlineNode FOLDER tools/RushlineNode TESTS LocalBackend)
orvinta_layer(WireGuardNode FOLDER tools/WireGuardNode LINKS BackendWireGuard OrvintaCoding OrvintaPacket
  TESTS BackendEngine OrvintaNetworkLab)

# The programs. The build configuration is all the tunnel process shares
# with the application.
orvinta_layer(OrvintaAppConfiguration FOLDER Orvinta_For_Mac/configuration
  LINKS OrvintaCore OrvintaPlatform OrvintaCoding)
orvinta_layer(OrvintaMacTunnel FOLDER OrvintaMacTunnel
  LINKS OrvintaAppConfiguration OrvintaCore OrvintaPlatform BackendEngine RushlineEngine RushlinePacketBridge
    CorvaneOpenVPNProtocol CorvaneOpenVPNAppExtension
  TESTS OrvintaNetworkLab OrvintaTunneld LocalBackend RushlineNode OrvintaPacket)
# The screen modules (qml/Orvinta/<Area>), named here for the tests.
set(orvinta_screens OrvintaAccount OrvintaBrowser OrvintaConnect OrvintaPasses OrvintaPersonal OrvintaSignIn)
orvinta_layer(Orvinta_For_Mac FOLDER Orvinta_For_Mac LINKS OrvintaAppConfiguration OrvintaCore OrvintaPlatform OrvintaCoding
  TESTS OrvintaTunneld LocalBackend OrvintaKit OrvintaUI ${orvinta_screens} OrvintaNetworkLab OrvintaMacTunnel)
orvinta_layer(OrvintaKit FOLDER Orvinta_For_Mac/qml/Orvinta/Kit LINKS Orvinta_For_Mac)
# The screens: one QML module per area, each over the kit alone; the shell
# composes them.
foreach(screen IN LISTS orvinta_screens)
  string(REGEX REPLACE "^Orvinta" "" area ${screen})
  orvinta_layer(${screen} FOLDER Orvinta_For_Mac/qml/Orvinta/${area} LINKS OrvintaKit)
endforeach()
orvinta_layer(OrvintaShell FOLDER Orvinta_For_Mac/qml/Orvinta/Shell LINKS OrvintaKit ${orvinta_screens})
orvinta_layer(OrvintaUI FOLDER Orvinta_For_Mac/ui LINKS Orvinta_For_Mac OrvintaKit OrvintaShell ${orvinta_screens})
orvinta_layer(orvinta FOLDER Orvinta_For_Mac/app LINKS OrvintaUI OrvintaPlatform)

# What no row may open up, test programs included.
foreach(kit CorvaneUtils CorvaneCore CCorvaneOpenVPNProtocol CorvaneOpenVPNCore CorvaneOpenVPNProtocol CorvaneManager
            CorvaneOpenVPNManager CorvaneAppExtension CorvaneOpenVPNAppExtension)
  orvinta_layer_forbid(${kit} NEVER OrvintaCore)
endforeach()
foreach(engine RushlineQUIC RushlineCongestion RushlineProxyCore RushlinePacketBridge RushlineEngine BackendWireGuard
               BackendEngine)
  orvinta_layer_forbid(${engine} NEVER OrvintaCore)
endforeach()
orvinta_layer_forbid(OrvintaMacTunnel NEVER Orvinta_For_Mac)
orvinta_layer_forbid(BackendEngine NEVER RushlineEngine)
orvinta_layer_forbid(RushlinePacketBridge NEVER RushlineEngine)
