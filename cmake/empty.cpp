// Placeholder translation unit for libraries without sources of their own.
namespace pixtrove {}
