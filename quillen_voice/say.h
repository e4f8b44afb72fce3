// POST "/say": checks a request to speak a text on a playback channel and hands it
// to the player; the reply carries the new item's id. Never waits for speech.
#pragma once

#include "quillen_voice/collaborators.h"

namespace quillen::voice {

class Service;
class Player;

// The handler for the router; `service` and `player` outlive it. Any thread.
SayHandler makeSayHandler(Service& service, Player& player);

}  // namespace quillen::voice
