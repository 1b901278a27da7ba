// Messages of the system's FIX 4.2 dialect that the packaged engine does not know: the spread
// and multi-leg order (U1), its cancel or modification (U2) and the position maintenance
// (exercise) request (U4). Built like the engine's own FIX42 message classes, so the cracker
// can hand them to their handlers. Their groups match config/zem_fix42.xml, by which the
// engine parses them.
#pragma once

#include <quickfix/Group.h>
#include <quickfix/fix42/Message.h>

namespace FIX42 {

const char MsgType_SpreadMultiLegSingle[] = "U1";
const char MsgType_SpreadCancelReplaceRequest[] = "U2";
const char MsgType_PositionMaintenanceRequest[] = "U4";

class SpreadMultiLegSingle : public Message {
public:
    SpreadMultiLegSingle() : Message(FIX::MsgType(MsgType_SpreadMultiLegSingle)) {}
    SpreadMultiLegSingle(const FIX::Message &message) : Message(message) {}

    // NoLegs (555), delimiter LegSymbol (600).
    class NoLegs : public FIX::Group {
    public:
        NoLegs() : FIX::Group(555, 600, FIX::message_order(600, 602, 607, 609, 611, 612, 613, 6009, 624, 685,
                                                            566, 564, 565, 0)) {}
    };
};

class SpreadCancelReplaceRequest : public Message {
public:
    SpreadCancelReplaceRequest() : Message(FIX::MsgType(MsgType_SpreadCancelReplaceRequest)) {}
    SpreadCancelReplaceRequest(const FIX::Message &message) : Message(message) {}

    // NoLegs (555), delimiter LegSymbol (600); each leg adds LegCumQty (6011).
    class NoLegs : public FIX::Group {
    public:
        NoLegs() : FIX::Group(555, 600, FIX::message_order(600, 602, 607, 609, 611, 612, 613, 6009, 624, 685,
                                                            566, 6011, 564, 565, 0)) {}
    };
};

class PositionMaintenanceRequest : public Message {
public:
    PositionMaintenanceRequest() : Message(FIX::MsgType(MsgType_PositionMaintenanceRequest)) {}
    PositionMaintenanceRequest(const FIX::Message &message) : Message(message) {}
};

// The journal download request is the engine's TradingSessionStatusRequest (g) with the
// dialect's group NoOnBehalfOfLocationID (6015): one entry per journal stream, delimiter
// LastHostMessageTime (6001).
class TradingSessionStatusRequestNoOnBehalfOfLocationID : public FIX::Group {
public:
    TradingSessionStatusRequestNoOnBehalfOfLocationID() : FIX::Group(6015, 6001, FIX::message_order(6001, 0)) {}
};

}  // namespace FIX42
