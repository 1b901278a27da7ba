// Messages of the system's FIX 4.2 dialect that the packaged engine does not know: the spread
// and multi-leg order (U1), its cancel or modification (U2) and the position maintenance
// (exercise) request (U4). Built like the engine's own FIX42 message classes, so the cracker
// can hand them to their handlers.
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

}  // namespace FIX42
