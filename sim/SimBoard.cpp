// The board around the controller: the LEDs on register 0x20 and the I2C bus
// the sensor-register control drives, on which the image sensor and a DAC
// sit. Register 0x0B51 holds the device address that control reaches.
#include "sim/SimFirmware.h"

namespace kiro::sim {

namespace {

constexpr uint16_t kRegLed = 0x0020;
constexpr uint16_t kRegI2cAddr = 0x0B51;

}  // namespace

void CSimFirmware::BoardPowerOn()
{
    const uint8_t sensor = kSimSensorI2cAddr;
    m_Spaces[SPACE_REG].Write(kRegI2cAddr, &sensor, 1);
}

bool CSimFirmware::LedOn(int led) const
{
    if (led < 0 || led > 2)
        return false;
    return (m_Spaces[SPACE_REG].At(kRegLed) >> (2 + 2 * led)) & 1;
}

CSimFirmware::I2cTarget CSimFirmware::SensorPathTarget() const
{
    const uint8_t addr = m_Spaces[SPACE_REG].At(kRegI2cAddr);
    if (addr == kSimSensorI2cAddr)
        return I2cTarget::Sensor;
    if (m_Persona.dacAddr && addr == m_Persona.dacAddr)
        return I2cTarget::Dac;
    return I2cTarget::None;
}

// Nobody acknowledges the address, so the firmware cannot complete the
// transfer and the request fails.
bool CSimFirmware::Unanswered(const SimControlDef &c) const
{
    return c.unit == UNIT_VENDOR && c.selector == XU_CTRL_SENSOR_REG && SensorPathTarget() == I2cTarget::None;
}

void CSimFirmware::SensorPathRead(uint16_t addr, uint8_t *dst, size_t n) const
{
    switch (SensorPathTarget()) {
    case I2cTarget::Sensor:
        ReadWindowed(SPACE_SENSOR, addr, dst, n);
        break;
    case I2cTarget::Dac:
        // The DAC's register pointer is its own: the window index of the
        // controller does not reach it.
        for (size_t i = 0; i < n; ++i)
            dst[i] = m_Dac.At(static_cast<uint16_t>(addr + i));
        break;
    case I2cTarget::None:
        break;
    }
}

void CSimFirmware::SensorPathWrite(uint16_t addr, const uint8_t *src, size_t n)
{
    switch (SensorPathTarget()) {
    case I2cTarget::Sensor:
        WriteWindowed(SPACE_SENSOR, addr, src, n);
        break;
    case I2cTarget::Dac:
        for (size_t i = 0; i < n; ++i)
            m_Dac.Write(static_cast<uint16_t>(addr + i), src + i, 1);
        break;
    case I2cTarget::None:
        break;
    }
}

}  // namespace kiro::sim
