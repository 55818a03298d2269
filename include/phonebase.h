// Everything a phone program needs from the library, in one include:
// the template library, the base runtime's interface and every exported
// class and function of phonebase.
#pragma once

// Template library and base runtime
#include "kivBase.h"
#include "_chString.h"
#include "_chChain.h"
#include "_chAlloc.h"
#include "_chArray.h"
#include "_chList.h"
#include "_chBaseClass.h"
#include "kivText.h"
#include "kivTypes.h"
#include "kivFile.h"
#include "kivXml.h"
#include "kivIni.h"
#include "kivShare.h"
#include "kivClock.h"
#include "kivProcess.h"

// phonebase
#include "phonebaseApi.h"
#include "phonebaseVersion.h"
#include "textMethod.h"
#include "textTrigger.h"
#include "callHistory.h"
#include "contact.h"
#include "networkServer.h"
#include "rtpCallId.h"
#include "urlInfo.h"
#include "fileStream.h"
#include "http_auth.h"
#include "http_client.h"
#include "https.h"
#include "checksum.h"
#include "password.h"
#include "translater.h"
#include "deviceInfo.h"
#include "phoneDevice.h"
#include "versionRecord.h"
#include "romImage.h"
#include "dotScreen.h"
