#pragma once
// The request records of the cloud optimizer service and their JSON forms.
// Members are declared in the order they appear in the JSON the service gets;
// each record's to_json() keeps that order.
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "solvane/foundation/date_time.hpp"

namespace solvane {

// A number as the request text shows it: whole numbers go out as "5", reals
// as "5.0". Values taken over from nymea or from answers keep their kind.
using ReqNumber = std::variant<long long, double>;
double as_double(const ReqNumber& number);
nlohmann::ordered_json to_json(const ReqNumber& number);
// A finite JSON number, else ValueError naming `what`.
ReqNumber req_number_from_json(const nlohmann::ordered_json& value, const std::string& what);

// Slot time text: the local wall-clock time under a literal "+00:00",
// "%Y-%m-%dT%H:%M:%S+00:00".
std::string slot_time_text(const DateTime& slot);
// The whole text must match the pattern; ValueError otherwise.
DateTime parse_slot_time_text(const std::string& text);
// A time key of the public PV forecast's answer, "%Y-%m-%d %H:%M:%S".
DateTime parse_forecast_key_time(const std::string& text);

struct BaseConf {
  BaseConf();  // a new random version-4 uuid
  std::string uuid;
};

struct NtpConf : BaseConf {
  long long priority = 1;
  std::vector<std::string> timestamps;
  std::vector<ReqNumber> electric_power_in;
  std::vector<ReqNumber> electric_power_out;
  std::vector<ReqNumber> price;
  nlohmann::ordered_json to_json() const;
};

struct CpConf : BaseConf {
  long long priority = 1;
  std::vector<std::string> timestamps;
  ReqNumber electric_power_max = 0LL;  // kW
  ReqNumber electric_power_min = 0LL;  // kW
  ReqNumber energy_needed = 0LL;       // kWh
  std::string finished_until = "2100-01-01T00:00:00+00:00";
  nlohmann::ordered_json to_json() const;
};

// PV production of all PV systems together.
struct PVConf : BaseConf {
  long long priority = 1;
  ReqNumber p_max = 10LL;  // kW
  std::vector<std::string> timestamps;
  std::vector<double> forecast;  // kW per slot

  // The last slot with production before the forecast first drops to exactly 0.
  std::optional<int> get_sunset_index() const;
  // ValueError for an entry that is not a slot time text.
  std::vector<DateTime> get_timestamps_local() const;
  nlohmann::ordered_json to_json() const;
};

// A request for the expected-peak PV forecast of one PV system.
struct PVForecastConf : BaseConf {
  ReqNumber longitude = 12.0;
  ReqNumber latitude = 49.0;
  long long altitude = 500;
  long long azimuth = 0;
  ReqNumber tilt = 45LL;
  std::string start = "2021-09-01 00:00:00+00:00";
  std::string end = "2021-09-05 00:00:00+00:00";
  std::string freq = "00:15:00";
  nlohmann::ordered_json to_json() const;
};

struct HeatpumpConf : BaseConf {
  long long priority = 1;
  std::vector<std::string> timestamps;
  bool is_on = false;
  ReqNumber electric_power_max = 5LL;  // kW
  ReqNumber soc = 0.5;
  ReqNumber thermal_energy_max = 20LL;
  std::vector<double> thermal_demand_forecast;
  std::vector<ReqNumber> cop_forecast;
  nlohmann::ordered_json to_json() const;
};

struct HouseConf : BaseConf {
  // ValueError (no message) for a building class not among `choices`.
  explicit HouseConf(const std::string& house_type = "Since1984");
  std::vector<std::string> choices;
  std::string house_type;
  void set_type(const std::string& house_type);
};

struct ElectricDemandConf : BaseConf {
  explicit ElectricDemandConf(ReqNumber annual_demand = 5000LL) : annual_demand(annual_demand) {}
  long long priority = 1;
  ReqNumber annual_demand;
  std::vector<std::string> timestamps;
  // `start` is always null: in the optimisation request, not in to_dict().
  std::vector<double> forecast;  // kW per slot

  void set_annual_demand(ReqNumber value) { annual_demand = value; }
  void set_slots(std::vector<std::string> slots) { timestamps = std::move(slots); }
  // Every member but `start`.
  nlohmann::ordered_json to_dict() const;
  nlohmann::ordered_json to_json() const;
};

struct FloorHeatingConf {
  // Copies the building class; later changes of `house` do not reach it.
  explicit FloorHeatingConf(const HouseConf& house) : house_type(house.house_type) {}
  std::string house_type;
  ReqNumber area = 100LL;  // m²
  nlohmann::ordered_json temperature_past = nlohmann::ordered_json::object();
  nlohmann::ordered_json temperature_forecast = nlohmann::ordered_json::object();

  void set_temperature_past(nlohmann::ordered_json temperatures) { temperature_past = std::move(temperatures); }
  void set_temperature_forecast(nlohmann::ordered_json temperatures) {
    temperature_forecast = std::move(temperatures);
  }
  // 0 becomes 100 with warning 29; anything else is stored as given.
  void set_area(ReqNumber value);
  nlohmann::ordered_json to_dict() const;
};

// The optimisation request: copies of the client's records as they were when
// it was made (their uuids included), so that it points into no client.
struct PVOptConf : BaseConf {
  PVOptConf(NtpConf ntp, PVConf pv, ElectricDemandConf e_demand, HeatpumpConf hp, CpConf cp)
      : ntp(std::move(ntp)),
        photovoltaic(std::move(pv)),
        electric_demand(std::move(e_demand)),
        heatpump(std::move(hp)),
        chargepoint(std::move(cp)) {}
  NtpConf ntp;
  PVConf photovoltaic;
  ElectricDemandConf electric_demand;
  HeatpumpConf heatpump;
  CpConf chargepoint;
  nlohmann::ordered_json get_json() const;
};

}  // namespace solvane
