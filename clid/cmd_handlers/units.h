// What the outlet and power-unit commands share: the unit's settings block,
// model parameters and relays-report block.
#pragma once

#include "pdu/cpdus.h"
#include "pdu/model.h"
#include "pdu/relays.h"

#define CLI_RELAYS_CLIENT_QUEUE "/mq-relays-out-cli"
#define CLI_FEEDBACK_QUEUE "/mq-cli-feedback"

// A copy of the relays report: 0 copied; 5 no report; 3 the unit is not in it.
int relaysReportCopy(RelaysReport* report, uint8_t unit);

// The unit's settings block (0 own, 1..cpduNum cascaded) or null.
CpduConfig* unitBlock(CpdusConfig* config, uint8_t unit);
// Model parameters of the unit: 0 when obtained.
int unitModelGet(const CpdusConfig* config, uint8_t unit, ModelSettings* model);

// Module software update of a unit from the TFTP server (pdu/cpdu swupdate).
int moduleSoftwareUpdateRun(uint8_t unit, const char* fileName);
