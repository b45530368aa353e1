"""Inside the sandbox: modbusd on port 502 over report fixtures of the default
rack, libmodbus's server on port 1502, then modbusd_bench against both."""
import os
import subprocess
import sys

from modbuskit import (SWREVISION, Service, factory, relays_queue, reportfixture, wait_log, write_file,
                       write_modbus_settings)


def main():
    seconds, turns = sys.argv[1], sys.argv[2]
    factory()
    relays_queue()
    write_file("/tmp/misc/hwrev", "GEN3v7\n")
    write_file(SWREVISION, "3.6.12\n")
    write_file("/home/system/settings/pdu/devices/1.json", '{"temp_wrn_low":-10,"temp_alm_high":40}')
    write_file("/home/system/settings/pdu/devices.json", '{"devices":["Rack temp;1;11;0;0;0;0;0;0"]}')
    loads = [{"name": "Socket%d" % (k + 1), "isOn": 1, "hasControl": 1, "current": 0.5 + k / 10,
              "power": 110.0 + k, "energyIsValid": 1, "activeEnergy": 1000 * k} for k in range(12)]
    reportfixture({"report": "relays", "num": 1, "pdu": [{
        "name": "PDU", "phaseNum": 1, "bankNum": 2, "loadNum": 12,
        "phases": [{"name": "L1", "measureIsValid": 1, "voltage": 231.4, "current": 9.1, "power": 1990.0,
                    "energyIsValid": 1, "activeEnergy": 255555}],
        "banks": [{"measureIsValid": 1, "voltage": 231.4, "current": 4.2, "power": 950.0},
                  {"measureIsValid": 1, "voltage": 231.3, "current": 4.9, "power": 1040.0}],
        "pTotal": 1990.0, "energyIsValid": 1, "totalActiveEnergy": 255555, "loads": loads}]},
        {"report": "inputs"}, {"report": "guard"},
        {"report": "extdev", "device": [{"name": "Rack temp", "type": 0, "uri": 11, "state": 0,
                                         "temperature": 27.46}]})
    write_modbus_settings(tcp=True, port=502)
    # MODBUSD_BENCH_SERVER_CPU: both servers run on this one CPU (the
    # clients' CPUs: MODBUSD_BENCH_CPUS), so that neither gets a better placement.
    pin = ["taskset", "-c", os.environ["MODBUSD_BENCH_SERVER_CPU"]] if os.environ.get("MODBUSD_BENCH_SERVER_CPU") else []
    modbusd = Service(pin + ["modbusd"])
    modbusd.start()
    reference = subprocess.Popen(pin + ["modbusd_refserver", "1502"], stdout=subprocess.PIPE, text=True)
    try:
        wait_log("Modbus TCP server started")
        assert reference.stdout.readline().startswith("listening")
        return subprocess.run(["modbusd_bench", "502", "1502", seconds, turns, str(modbusd.proc.pid),
                               str(reference.pid)]).returncode
    finally:
        reference.terminate()
        reference.wait(timeout=10)
        modbusd.stop()


if __name__ == "__main__":
    sys.exit(main())
