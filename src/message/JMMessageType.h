// The type codes of the client protocol and the class each one decodes as. The session
// routes by these codes; docs/protocol.md ("Type codes") is the table for client writers.
// Every code not listed here decodes as a plain JMMessageHeader.
#pragma once

#include <cstdint>

namespace JM_Message {

// Handshake and send result, handled by the session itself.
constexpr std::int32_t kTypeHandsharkReq = 1;   // HandsharkReqMessage, host -> client
constexpr std::int32_t kTypeHandsharkRsp = 3;   // HandsharkRspMessage, client -> host
constexpr std::int32_t kTypeSendResponse = 20;  // SendResponseMessage, client -> host

// Stream-play function 4 (801-804) and function 5 (811-814), same layout in each block.
constexpr std::int32_t kTypeStream4Resolution = 801;   // ScreenReslutionMessage
constexpr std::int32_t kTypeStream4Orientation = 802;  // ScreenOrientationMessage
constexpr std::int32_t kTypeStream4Request = 803;      // JMSessionMessage
constexpr std::int32_t kTypeStream4Response = 804;     // JMResponseMessage
constexpr std::int32_t kTypeStream5Resolution = 811;   // ScreenReslutionMessage
constexpr std::int32_t kTypeStream5Orientation = 812;  // ScreenOrientationMessage
constexpr std::int32_t kTypeStream5Request = 813;      // JMSessionMessage
constexpr std::int32_t kTypeStream5Response = 814;     // JMResponseMessage

// For both stream-play functions at once.
constexpr std::int32_t kTypeStreamBothRequest = 821;   // JMSessionMessage
constexpr std::int32_t kTypeStreamBothResponse = 822;  // JMResponseMessage

// The process-wide AirPlay server.
constexpr std::int32_t kTypeAirplayRequest = 831;   // JMSessionMessage
constexpr std::int32_t kTypeAirplayResponse = 832;  // AirplayResponseMessage
constexpr std::int32_t kTypeAirplayStatus = 833;    // AirplayStatusMessage
constexpr std::int32_t kTypeAirplayStop = 834;      // JMSessionMessage

// Session requests and the network-information reply.
constexpr std::int32_t kTypeAppExit = 841;              // JMSessionMessage
constexpr std::int32_t kTypeNetworkInfoRequest = 851;   // JMSessionMessage
constexpr std::int32_t kTypeNetworkInfoResponse = 852;  // MirrorResponseMessage
constexpr std::int32_t kTypeCloseAllFunctions = 853;    // JMSessionMessage

}  // namespace JM_Message
