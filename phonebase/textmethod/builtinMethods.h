// The built-in methods of this folder; their slots are in callMethod.cpp's
// table. Each checks its parameter count first and, when it is wrong,
// returns the empty text without reading a parameter.
#pragma once

#include "textMethod.h"

chStringA methodFileReadText(jsParameter& objParams);
chStringA methodFileFindText(jsParameter& objParams);
chStringA methodXmlGetAttribute(jsParameter& objParams);
chStringA methodXmlGetAttribute2(jsParameter& objParams);
chStringA methodXmlSetAttribute(jsParameter& objParams);
chStringA methodXmlSetAttribute2(jsParameter& objParams);
chStringA methodIniGetString(jsParameter& objParams);
chStringA methodIniSetString(jsParameter& objParams);
chStringA methodRegGetString(jsParameter& objParams);
chStringA methodRegSetString(jsParameter& objParams);
chStringA methodMsgPostMessage(jsParameter& objParams);
chStringA methodMsgSendMessage(jsParameter& objParams);
chStringA methodMsgBroadcastPostMessage(jsParameter& objParams);
chStringA methodMsgPostMessageEx(jsParameter& objParams);
chStringA methodMsgSendMessageEx(jsParameter& objParams);
chStringA methodSscanf(jsParameter& objParams);
chStringA methodFscanf(jsParameter& objParams);
chStringA methodMkfifo(jsParameter& objParams);
chStringA methodSleep(jsParameter& objParams);
chStringA methodSystem(jsParameter& objParams);
chStringA methodFindFiles(jsParameter& objParams);
chStringA methodReadShareText(jsParameter& objParams);
chStringA methodWriteShareText(jsParameter& objParams);
