/*
 * Gives the conference calls of CZVServer empty bodies: no room is made or found, starting and
 * adding return 0, and leaving returns 1.
 */
#include "ZVServer.h"
void CZVServer::CreateConferenceRooms() {}
void CZVServer::DestroyConferenceRooms() {}
CZVConferDSP* CZVServer::GetConferenceDSP(int) { return nullptr; }
int CZVServer::StartConference(int) { return 0; }
int CZVServer::StopConference(int) { return 0; }
int CZVServer::LeaveConference(CZVChannel*) { return 1; }
int CZVServer::SetChanInConference(CZVConferDSP*, int, int) { return 0; }
int CZVServer::SetChanInConferenceRoom(int, int, int) { return 0; }
