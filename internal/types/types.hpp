#pragma once
// The contracts through which the service's components reach each other:
// operation sets (abstract classes), the records passed between components,
// callback signatures, enumerations and the codec tables.
//
// Components hold their collaborators as these interfaces, never as concrete
// classes, so that each one can be built and tested with fakes on its own
// (see internal/types/testing_mocks.hpp). References are std::shared_ptr; an absent
// reference is nullptr. Operations that can fail return base::Result<T>
// (base::Result<void> when there is no value).
//
// The header stays light on purpose: SIP types are only forward-declared,
// and the media types (RTP/RTCP packets, WebRTC states, ICE candidates) are
// neutral records of our own that the media code maps onto its stack.
//
// One header per concern; include the one you need, or this one for all:
//   common.hpp     forward declarations and plain words (UDPAddr, TextMap)
//   bus.hpp        NATS client, key-value buckets, router
//   network.hpp    network provider and UDP sockets
//   media.hpp      codecs, RTP/RTCP records, legs, statistics, the bridge
//   webrtc.hpp     the browser's peer connection and its states
//   sip.hpp        call statuses, accounts, SIP stack, calls, dialog sessions
//   softphone.hpp  the softphone and the manager
#include "internal/types/bus.hpp"
#include "internal/types/common.hpp"
#include "internal/types/media.hpp"
#include "internal/types/network.hpp"
#include "internal/types/sip.hpp"
#include "internal/types/softphone.hpp"
#include "internal/types/webrtc.hpp"
