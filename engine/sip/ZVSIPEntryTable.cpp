#include "ZVSIPEntryTable.h"

#include <cstring>

#include "ZVSIPGroup.h"
#include "ZVSIPMessageUtil.h"
#include "ZVSIPProcess.h"

namespace {
ZVSIPEntryTable g_entries{};
}

ZVSIPEntryTable& ZVSIPEntries() { return g_entries; }

void ZVSIPFillEntryTable()
{
    ZVSIPEntryTable& t = g_entries;
    t.Open = ZV_SIP_Open;
    t.Close = ZV_SIP_Close;
    t.Start = ZV_SIP_Start;
    t.Stop = ZV_SIP_Stop;
    t.GetConfig = ZV_SIP_GetConfig;
    t.SetConfig = ZV_SIP_SetConfig;
    t.AllocMessage = ZV_SIP_AllocMessage;
    t.FreeMessage = ZV_SIP_FreeMessage;
    t.GetEventMessage = ZV_SIP_GetEventMessage;
    t.GetEventText = ZV_SIP_GetEventText;
    t.AddIE = ZV_SIP_AddIE;
    t.RemoveIE = ZV_SIP_RemoveIE;
    t.SetIE = ZV_SIP_SetIE;
    t.GetIE = ZV_SIP_GetIE;
    t.SendMessage = ZV_SIP_SendMessage;
    t.SendInDialog = ZV_SIP_SendInDialog;
    t.NextConnectionId = ZV_SIP_NextConnectionId;
    t.Unsupported2 = ZV_SIP_Unsupported2;
    t.SendText = ZV_SIP_SendText;
    t.QueueCreate = ZV_QUEUE_Create;
    t.QueueDestroy = ZV_QUEUE_Destroy;
    t.QueueAttach = ZV_QUEUE_Attach;
    t.Detach = ZV_SIP_Detach;
    t.GetEvent = ZV_QUEUE_GetEvent;
    t.Unsupported = ZV_SIP_Unsupported;
    t.SetParam = ZV_SIP_SetParam;
    t.GetParam = ZV_SIP_GetParam;
    t.Unsupported3 = ZV_SIP_Unsupported;
}

void ZVSIPClearEntryTable() { memset(&g_entries, 0, sizeof(g_entries)); }
